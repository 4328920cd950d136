#pragma once
// In-place simplification of runs of single-qubit gates on the top-level instruction list.
#include <cstdint>

#include "circuit/circuit.h"

namespace orvek::transpiler {

struct PeepholeCounts {
  std::uint64_t passes = 0;
  std::uint64_t removed = 0;   // instructions dropped (a cancelled pair counts two)
  std::uint64_t rewrites = 0;  // pairs replaced by one gate, merges, H·X·H and H·Z·H conjugations

  bool operator==(const PeepholeCounts&) const = default;
};

// Runs passes until one changes neither the instruction count nor rewrites anything, or until
// `max_iters` passes have run. Rotations by multiples of 2π are dropped; an odd multiple adds π
// to the global phase, so the circuit's unitary is preserved exactly, phase included.
// Control-flow bodies are left as they are.
PeepholeCounts peephole_optimize(circuit::Circuit& circuit, std::uint64_t max_iters);

}  // namespace orvek::transpiler
