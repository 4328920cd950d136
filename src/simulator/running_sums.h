#pragma once
// Draws from the running sums of a long list of probabilities without storing the sums.
//
// A draw picks the first entry whose running sum c_i = c_{i-1} + p_i "hits" a target x = t·u (t
// the last sum). The sums are a sequential accumulation in index order, and the draw must see
// exactly those bits, so they cannot be formed in another order or in parallel. Instead of a list
// of n sums (as large as a single-precision state), one sequential pass keeps only the sum before
// every block of entries and the largest sum reached so far; a batch of targets is then sorted and
// resolved in one forward walk that re-accumulates only the blocks holding a target, starting
// from the stored sum, so every compared value is bit for bit the sum the full list would hold.
// Memory: two doubles per block (blocks of at least 4096 entries, at most 2^16 blocks) plus the
// targets of one batch.
//
// `Step` is double(double acc, std::uint64_t i), the running sum after entry i given the sum
// before it. `Hit` is bool(double x, double c): true when a running sum c selects target x. It
// must be monotone in both arguments the way both samplers' rules are: hit(x, c) and c <= c'
// imply hit(x, c'), and hit(x, c) and x' <= x imply hit(x', c).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "support/cancel.h"
#include "support/parallel.h"
#include "support/rng.h"

namespace orvek::sim {

class RunningSums {
 public:
  // Entries per block for n entries.
  static std::uint64_t block_for(std::uint64_t n) {
    const std::uint64_t by_count = n >> 16;
    return by_count > 4096 ? by_count : 4096;
  }

  // The pass over all n entries. With `monotone` (every step adds a non-negative amount) the
  // largest sum so far is the current one and is not tracked separately.
  template <class Step>
  static RunningSums accumulate(std::uint64_t n, bool monotone, const Step& step) {
    RunningSums s;
    s.n_ = n;
    s.block_ = block_for(n);
    const std::uint64_t blocks = (n + s.block_ - 1) / s.block_;
    s.before_.resize(blocks);
    s.reach_.resize(blocks);
    double acc = 0.0;
    double reach = std::numeric_limits<double>::quiet_NaN();  // NaN: no number reached yet
    for (std::uint64_t b = 0; b < blocks; ++b) {
      throw_if_cancelled();
      s.before_[b] = acc;
      const std::uint64_t lo = b * s.block_;
      const std::uint64_t hi = std::min(n, lo + s.block_);
      if (monotone) {
        for (std::uint64_t i = lo; i < hi; ++i) acc = step(acc, i);
        reach = acc;
      } else {
        for (std::uint64_t i = lo; i < hi; ++i) {
          acc = step(acc, i);
          if (!std::isnan(acc) && !(acc <= reach)) reach = acc;  // NaN sums never hit
        }
      }
      s.reach_[b] = reach;
    }
    s.total_ = acc;
    return s;
  }

  std::uint64_t size() const { return n_; }
  // The running sum after the last entry (0 for no entries).
  double total() const { return total_; }

  // For every target of `targets` (ascending, no NaN), the first entry whose running sum hits it,
  // or `none` when no entry does; written to `index` in the same order.
  template <class Step, class Hit>
  void resolve_sorted(std::span<const double> targets, const Step& step, const Hit& hit, std::uint64_t none,
                      std::span<std::uint64_t> index) const {
    const std::uint64_t blocks = before_.size();
    std::size_t j = 0;
    std::uint64_t b = 0;
    while (j < targets.size()) {
      const double x = targets[j];
      // First block from b on whose largest sum hits x; the blocks before b hold no hit for any
      // remaining target (they are no smaller than the resolved ones).
      const auto first = std::partition_point(reach_.begin() + static_cast<std::ptrdiff_t>(b), reach_.end(),
                                              [&](double r) { return !hit(x, r); });
      b = static_cast<std::uint64_t>(first - reach_.begin());
      if (b == blocks) break;
      throw_if_cancelled();
      double acc = before_[b];
      const std::uint64_t lo = b * block_;
      const std::uint64_t hi = std::min(n_, lo + block_);
      for (std::uint64_t i = lo; i < hi && j < targets.size(); ++i) {
        acc = step(acc, i);
        while (j < targets.size() && hit(targets[j], acc)) index[j++] = i;
      }
      ++b;
    }
    for (; j < targets.size(); ++j) index[j] = none;
  }

  // One target in any position (NaN included): the first hitting entry, or `none`.
  template <class Step, class Hit>
  std::uint64_t resolve_one(double x, const Step& step, const Hit& hit, std::uint64_t none) const {
    for (std::uint64_t b = 0; b < before_.size(); ++b) {
      if (!hit(x, reach_[b])) continue;
      double acc = before_[b];
      const std::uint64_t lo = b * block_;
      const std::uint64_t hi = std::min(n_, lo + block_);
      for (std::uint64_t i = lo; i < hi; ++i) {
        acc = step(acc, i);
        if (hit(x, acc)) return i;
      }
    }
    return none;
  }

 private:
  std::uint64_t n_ = 0;
  std::uint64_t block_ = 1;
  std::vector<double> before_;  // running sum before the first entry of block b
  std::vector<double> reach_;   // largest running sum up to the end of block b (NaN: none yet)
  double total_ = 0.0;
};

// Draws `shots` targets total·u (u the next uniform doubles, in order) and hands the resolved
// entry of every draw to `record(index)`, in batches of at most 2^20 targets: each batch is
// sorted, then resolved in one walk. The order in which `record` sees the draws is not the draw
// order; counts do not depend on it.
template <class Step, class Hit, class Record>
void draw_from_running_sums(const RunningSums& sums, std::uint64_t shots, Rng& rng, const Step& step,
                            const Hit& hit, std::uint64_t none, const Record& record) {
  constexpr std::uint64_t kBatch = std::uint64_t{1} << 20;
  const double total = sums.total();
  std::vector<double> targets;
  std::vector<std::uint64_t> index;
  for (std::uint64_t done = 0; done < shots;) {
    const std::uint64_t m = std::min(kBatch, shots - done);
    targets.clear();
    for (std::uint64_t s = 0; s < m; ++s) {
      if ((s & 4095) == 0) throw_if_cancelled();
      const double x = total * rng.next_f64();
      if (std::isnan(x)) {
        record(sums.resolve_one(x, step, hit, none));
      } else {
        targets.push_back(x);
      }
    }
    // Equal targets are interchangeable (+0 and -0 compare alike under every rule), so the
    // unspecified order of equal elements in the parallel sort does not matter.
    if (targets.size() > 4096) {
      parallel_sort(targets.begin(), targets.end(), [](double a, double b) { return a < b; });
    } else {
      std::sort(targets.begin(), targets.end());
    }
    index.resize(targets.size());
    sums.resolve_sorted(targets, step, hit, none, index);
    for (std::uint64_t i : index) record(i);
    done += m;
  }
}

}  // namespace orvek::sim
