#pragma once
// Questions the methods ask of a whole circuit before choosing how to run it. Whether a list is
// static and how deep its control flow nests are answered in circuit.h, beside the builders that
// keep those bounds.
#include <cstdint>

#include "circuit/circuit.h"

namespace orvek::circuit {

// True when a top-level instruction is noise (ApplyNoise or ApplyNoise2). Noise inside
// control-flow bodies does not count: such a circuit is dynamic anyway.
bool has_top_level_noise(const Circuit& circuit);

// True when a top-level instruction is two-qubit noise (ApplyNoise2).
bool has_top_level_noise2(const Circuit& circuit);

// True when the circuit measures somewhere: a Measure or MeasureAll at top level or inside any
// control-flow body.
bool measures_anywhere(const Circuit& circuit);

// True when a trajectory run records counts: shots > 0 and the circuit measures somewhere.
bool trajectory_records(const Circuit& circuit, std::uint64_t shots);

}  // namespace orvek::circuit
