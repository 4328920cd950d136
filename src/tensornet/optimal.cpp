#include "tensornet/optimal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "support/error.h"

namespace orvek::tensornet {
namespace detail {
namespace {

enum class Kind : std::uint8_t { None, Leaf, Split };

struct Table {
  std::size_t words = 1;
  std::vector<std::uint64_t> bits;  // out labels of each mask, `words` words per mask
  std::vector<double> width, flops;
  std::vector<std::uint32_t> left;
  std::vector<Kind> kind;

  std::uint64_t* row(std::uint32_t mask) { return bits.data() + std::size_t{mask} * words; }
};

// Next mask with the same population count (Gosper), in ascending numeric order.
std::uint32_t next_same_popcount(std::uint32_t v) {
  const std::uint32_t t = v | (v - 1);
  return (t + 1) | (((~t & -~t) - 1) >> (std::countr_zero(v) + 1));
}

// Portable population count (the build targets no particular instruction set).
inline std::uint64_t popcount64(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return (x * 0x0101010101010101ULL) >> 56;
}

}  // namespace

std::uint64_t optimal_emit(const std::vector<const DenseSet*>& sets, const DenseNet& net,
                           const std::vector<std::uint64_t>& ids, std::uint64_t& next_id, SsaPath& path) {
  const std::size_t m = sets.size();
  if (m == 1) return ids.at(0);
  if (m == 0 || m > kOptimalMaxTensors) {
    abort_fmt(
        "optimal contraction: 텐서 {} 개 > 상한 {} — Held-Karp DP 는 O(3^k) 시간 / 2^k 메모리라 작은 "
        "서브네트워크 전용. 큰 회로는 Greedy / SparseGreedy / Hyper optimizer 를 사용하세요.",
        m, kOptimalMaxTensors);
  }
  // Local label numbering and weights log2(extent).
  std::vector<Id> local_of;
  std::vector<double> weight;
  std::vector<std::uint32_t> local(net.extent.size(), UINT32_MAX);
  for (const DenseSet* s : sets) {
    for (Id l : *s) {
      if (local[l] == UINT32_MAX) {
        local[l] = static_cast<std::uint32_t>(local_of.size());
        local_of.push_back(l);
        weight.push_back(std::log2(net.extent[l]));
      }
    }
  }
  const std::size_t L = local_of.size();
  Table t;
  t.words = std::max<std::size_t>(1, (L + 63) / 64);
  const std::uint32_t full = (std::uint32_t{1} << m) - 1;
  const std::size_t entries = std::size_t{full} + 1;
  t.bits.assign(entries * t.words, 0);
  t.width.assign(entries, 0.0);
  t.flops.assign(entries, 0.0);
  t.left.assign(entries, 0);
  t.kind.assign(entries, Kind::None);
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t mask = std::uint32_t{1} << i;
    for (Id l : *sets[i]) t.row(mask)[local[l] / 64] |= std::uint64_t{1} << (local[l] % 64);
    t.kind[mask] = Kind::Leaf;
  }
  const std::size_t W = t.words;
  // Extent-2 labels (weight 1) sum exactly as a population count.
  const bool unit = std::all_of(weight.begin(), weight.end(), [](double w) { return w == 1.0; });
  auto weight_of = [&](auto word_at) {
    double s = 0.0;
    if (unit) {
      std::uint64_t c = 0;
      for (std::size_t w = 0; w < W; ++w) c += popcount64(word_at(w));
      return static_cast<double>(c);
    }
    for (std::size_t w = 0; w < W; ++w) {
      std::uint64_t x = word_at(w);
      while (x) {
        const int b = std::countr_zero(x);
        s += weight[w * 64 + static_cast<std::size_t>(b)];
        x &= x - 1;
      }
    }
    return s;
  };
  const double log10_2 = std::log10(2.0);
  // 10^flops of every finished entry: a split whose linear sum is clearly above the incumbent's
  // threshold is rejected without evaluating the logarithmic formula.
  std::vector<double> lin(entries, 1.0);
  constexpr double kSafety = 1e-9;
  for (std::size_t pc = 2; pc <= m; ++pc) {
    for (std::uint32_t S = (std::uint32_t{1} << pc) - 1; S <= full; S = next_same_popcount(S)) {
      std::uint64_t* out = t.row(S);
      bool have = false;
      double bw = 0.0, bf = 0.0, threshold = INFINITY;
      // Splits with L < R numerically are exactly those whose L lacks the highest bit of S; they
      // come in descending order of L, as in the enumeration of all subsets of S.
      const std::uint32_t low = S ^ (std::uint32_t{1} << (31 - std::countl_zero(S)));
      for (std::uint32_t Lm = low; Lm != 0; Lm = (Lm - 1) & low) {
        const std::uint32_t Rm = S ^ Lm;
        if (t.kind[Lm] == Kind::None || t.kind[Rm] == Kind::None) continue;
        const std::uint64_t* a = t.row(Lm);
        const std::uint64_t* b = t.row(Rm);
        const double o = weight_of([&](std::size_t w) { return a[w] ^ b[w]; });
        const double width = std::max({t.width[Lm], t.width[Rm], o});
        if (have && !(width < bw + 1e-12)) continue;
        const double u = weight_of([&](std::size_t w) { return a[w] | b[w]; });
        const double step = u * log10_2;
        const double fl = t.flops[Lm], fr = t.flops[Rm];
        const double mx = std::max({fl, fr, step});
        const bool width_wins = width < bw - 1e-12;
        if (have && !width_wins) {
          // flops >= mx, so a split whose largest term is no better cannot win on flops.
          if (!(mx < bf - 1e-12)) continue;
          if (std::isfinite(threshold)) {
            const double step_lin = unit ? std::ldexp(1.0, static_cast<int>(u)) : std::pow(10.0, step);
            if (lin[Lm] + lin[Rm] + step_lin > threshold * (1.0 + kSafety)) continue;
          }
        }
        const double flops =
            mx + std::log10(std::pow(10.0, fl - mx) + std::pow(10.0, fr - mx) + std::pow(10.0, step - mx));
        if (!have || width_wins || flops < bf - 1e-12) {
          have = true;
          bw = width;
          bf = flops;
          t.left[S] = Lm;
          threshold = std::pow(10.0, bf - 1e-12);
          for (std::size_t w = 0; w < W; ++w) out[w] = a[w] ^ b[w];
        }
      }
      if (have) {
        t.kind[S] = Kind::Split;
        t.width[S] = bw;
        t.flops[S] = bf;
        lin[S] = std::pow(10.0, bf);
      }
      if (S == full) break;
    }
  }
  // Emit from the full mask; depth is at most m.
  auto emit = [&](auto&& self, std::uint32_t mask) -> std::uint64_t {
    if (t.kind[mask] == Kind::Leaf) return ids.at(static_cast<std::size_t>(std::countr_zero(mask)));
    if (t.kind[mask] != Kind::Split) abort_with("optimal contraction: no split");
    const std::uint32_t l = t.left[mask];
    const std::uint64_t a = self(self, l);
    const std::uint64_t b = self(self, mask ^ l);
    path.emplace_back(a, b);
    return next_id++;
  };
  return emit(emit, full);
}

SsaPath dense_optimal_path(const DenseNet& net) {
  SsaPath path;
  const std::size_t n = net.sets.size();
  if (n < 2) return path;
  std::vector<const DenseSet*> sets;
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < n; ++i) {
    sets.push_back(&net.sets[i]);
    ids.push_back(i);
  }
  std::uint64_t next = n;
  optimal_emit(sets, net, ids, next, path);
  return path;
}

}  // namespace detail

SsaPath optimal_path(const std::vector<LabelSet>& inputs, const Dims& dims) {
  return detail::dense_optimal_path(detail::densify(inputs, dims));
}

}  // namespace orvek::tensornet
