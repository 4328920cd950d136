// Timing, fill and goal helpers shared by the C++ benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace orvek::bench_util {

// Best wall time of f over repetitions: at least three, then more until `min_total` seconds of
// work have run or `max_reps` is reached. The best of several hides scheduler noise.
inline double best_seconds(const std::function<void()>& f, int max_reps, double min_total) {
  double best = 1e300, total = 0;
  for (int rep = 0; rep < max_reps && (rep < 3 || total < min_total); ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
    total += s;
  }
  return best;
}

// Fills `n` complex values with a fixed xorshift sequence in [-scale/2, scale/2) per component, so
// every run times the same data and no value is zero or denormal by accident.
template <class F>
void fill_pseudo_random(std::complex<F>* data, std::uint64_t n, F scale) {
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data[i] = {static_cast<F>((x & 0xffff) / 65536.0 - 0.5) * scale,
               static_cast<F>(((x >> 16) & 0xffff) / 65536.0 - 0.5) * scale};
  }
}

// The bound a benchmark's ratio is measured against, printed beside the ratio: verdict(r) reads
// "goal ≤ 1" when r meets it and "goal ≤ 1, missed" when it does not.
struct Goal {
  double bound;
  bool at_most;  // false: the ratio should be at least `bound`

  bool met(double ratio) const { return at_most ? ratio <= bound : ratio >= bound; }

  std::string text() const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "goal %s %g", at_most ? "\u2264" : "\u2265", bound);
    return buf;
  }

  std::string verdict(double ratio) const { return met(ratio) ? text() : text() + ", missed"; }
};

inline Goal at_most(double bound) { return {bound, true}; }
inline Goal at_least(double bound) { return {bound, false}; }

}  // namespace orvek::bench_util
