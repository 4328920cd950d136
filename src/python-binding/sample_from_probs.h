#pragma once
// Counts drawn from a probability vector, for methods that end with a dense probability vector
// instead of a state (the tensor-network run). Kept free of the Python headers so the C++ tests
// can pin it directly.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/engine.h"
#include "simulator/measurement.h"
#include "support/error.h"
#include "support/rng.h"

namespace orvek::binding {

// `shots` draws u = (u64 >> 11)·2^-53 of the run generator; each picks the first index whose
// running sum p_0 + … + p_i satisfies total·u <= running sum (the last index when rounding leaves
// none), total being the plain sum of `probs` in index order (no normalisation is required). Keys
// have `n_qubits` characters, the character at position j being bit (n_qubits − 1 − j) of the index.
// Without a seed the generator is keyed from the operating system; a failure there aborts.
inline sim::Counts sample_from_probs(std::span<const double> probs, std::uint64_t shots,
                                     std::optional<std::uint64_t> seed, std::uint64_t n_qubits) {
  if (shots == 0) return {};
  if (probs.empty()) abort_with("sample_from_probs: 확률 벡터가 비어 있습니다");
  double total = 0.0;
  for (double p : probs) total += p;
  Rng rng = Rng::for_run(seed);
  // The running sums are fixed by the input, so they are built once and each draw is a search.
  std::vector<double> running(probs.size());
  double acc = 0.0;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    acc += probs[i];
    running[i] = acc;
  }
  // With non-negative entries and a finite total the running sums never decrease, so the first
  // index satisfying the rule is found by binary search; anything else takes the plain scan.
  bool monotone = std::isfinite(total);
  for (double p : probs) monotone = monotone && p >= 0.0;
  const auto draw = [&]() -> std::uint64_t {
    const double target = total * rng.next_f64();
    std::size_t index = probs.size() - 1;
    if (monotone) {
      auto it = std::lower_bound(running.begin(), running.end(), target);
      if (it != running.end()) index = static_cast<std::size_t>(it - running.begin());
    } else {
      for (std::size_t i = 0; i < running.size(); ++i) {
        if (target <= running[i]) {
          index = i;
          break;
        }
      }
    }
    return index;
  };
  return sim::tally(shots, draw, [&](std::uint64_t i) { return sim::index_key(i, n_qubits); });
}

}  // namespace orvek::binding
