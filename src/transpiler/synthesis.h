#pragma once
// Exact synthesis of arbitrary k-qubit unitaries into U and CNOT gates.
//
// One qubit: a single U (Z-Y-Z angles). Two qubits: the Cartan decomposition of kak.h, at most
// three CNOTs. Three and more: a two-level (Givens) elimination in Gray-code order, so every
// elementary rotation acts on two basis states that differ in one bit and becomes a
// multi-controlled one-qubit gate; those are expanded with the square-root construction of
// Barenco et al. (Lemma 7.9) into CNOTs and one-qubit gates. The last step merges runs of
// one-qubit gates into single U gates. Every result is multiplied out and compared with the
// input; the global phase is taken from that comparison, so the gate list times e^{i·phase}
// reproduces the matrix.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "circuit/circuit.h"
#include "core/gates.h"

namespace orvek::transpiler {

// Beyond this many qubits the two-level expansion grows past tens of thousands of CNOTs
// (about 3,000 at four qubits, 37,000 at five), so wider unitaries are refused.
inline constexpr std::uint64_t kMaxSynthesisQubits = 4;

// Largest entry-wise deviation accepted between a synthesized circuit and its matrix. Anything
// above it is a fault of the synthesis, not of the input (the input is checked to be unitary).
inline constexpr double kSynthesisTolerance = 1e-11;

// The dense 2^k × 2^k matrix (row-major, index bit j = qubit j) of a circuit made only of gates,
// its global phase included. Aborts on any other instruction.
std::vector<core::c64> circuit_matrix(const circuit::Circuit& circuit);

// Replaces every run of one-qubit gates on a qubit by one U gate (dropped when it is the identity
// up to a phase); the phases dropped are global and are not tracked here.
void merge_one_qubit_runs(circuit::Circuit& circuit);

// Merges one-qubit runs, then sets `global_phase` so that the circuit's matrix equals `target`;
// aborts when they differ by more than `tolerance` after the phase (a fault of the synthesis).
void fix_phase_against(circuit::Circuit& circuit, const std::vector<core::c64>& target,
                       double tolerance = kSynthesisTolerance);

// A circuit on log2(dim) qubits of U and CNOT gates (plus its global phase) equal to `matrix`
// (row-major, 4^k entries). Errors: the size is not a power of four, the matrix has more than
// kMaxSynthesisQubits qubits, an entry is not finite, or the matrix is not unitary to 1e-10.
std::expected<circuit::Circuit, std::string> synthesize_unitary(const std::vector<core::c64>& matrix);

// Appends the U gate equal to `m` up to a phase (the phase is not recorded).
void append_u(circuit::Circuit& circuit, const core::Mat2& m, std::uint64_t q);

}  // namespace orvek::transpiler
