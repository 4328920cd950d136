#pragma once
// Reading a circuit as a list of Clifford operations for the tableau sampler.
#include <expected>
#include <string>
#include <vector>

#include "circuit/circuit.h"
#include "stabilizer/pauli.h"

namespace orvek::stabilizer {

// The operations of a gate (rotations only at multiples of π/2, global phases dropped), or the
// message that refuses it.
std::expected<std::vector<CliffordOp>, std::string> clifford_ops_of_gate(const core::Gate& gate,
                                                                         const circuit::QubitList& qubits);

// The operations of a whole circuit. Measurements must be terminal (only measurements follow
// them): every qubit is measured at the end of each shot anyway, but an operation after a
// measurement would act on the collapsed state, which the sampler does not model, so such a
// circuit is refused with the unsupported-instruction message naming that measurement. Noise,
// reset, control flow and arbitrary unitaries are refused with the same message.
std::expected<std::vector<CliffordOp>, std::string> clifford_ops_of_circuit(const circuit::Circuit& circuit);

}  // namespace orvek::stabilizer
