#pragma once
// Basis rewrites: CNOT plus single-qubit gates, and CNOT plus Rz, Sx and X.
#include <cstdint>
#include <expected>
#include <string>

#include "circuit/circuit.h"

namespace orvek::transpiler {

// A gate kind the CX-basis rewrite has no exact sequence for.
struct TranspileError {
  std::string message;

  // "CX-basis transpile 실패: {message}"
  std::string display() const;
};

// Appends the fifteen-gate Clifford+T sequence whose product is exactly the Toffoli matrix.
void toffoli(circuit::Circuit& circuit, std::uint64_t c1, std::uint64_t c2, std::uint64_t target);

// A new circuit in which every top-level two- and three-qubit gate is replaced by an exactly equal
// sequence of CNOTs and single-qubit gates. Single-qubit gates, arbitrary unitaries, noise,
// measurements, resets and control flow (with their bodies) are copied unchanged. The source is
// never modified.
std::expected<circuit::Circuit, TranspileError> transpile_to_cx_basis(const circuit::Circuit& circuit);

// The CX-basis rewrite followed by rebasing every top-level one-qubit gate and one-qubit
// arbitrary unitary into Rz, Sx and X (the phase goes into `global_phase`).
std::expected<circuit::Circuit, TranspileError> transpile_to_ibm_basis(const circuit::Circuit& circuit);

// Whether every top-level gate on two or more qubits is a CNOT. Arbitrary unitaries, measurements,
// noise and control-flow bodies are not looked at.
bool is_cx_basis(const circuit::Circuit& circuit);

// Whether every top-level gate is X, Sx, Rz or Id on one qubit, or a CNOT. Arbitrary unitaries,
// measurements, noise and control-flow bodies are not looked at.
bool is_zsx_basis(const circuit::Circuit& circuit);

}  // namespace orvek::transpiler
