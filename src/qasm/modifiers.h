#pragma once
// Dense matrices for OpenQASM 3 gate modifiers (`ctrl @`, `negctrl @`, `inv @`, `pow(k) @`).
// A modified gate is lowered to the matrix of its base gate, transformed here, and appended as an
// arbitrary unitary. Matrices are row-major; bit j of an index belongs to operand j.
#include <complex>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "circuit/circuit.h"

namespace orvek::qasm {

using Dense = std::vector<std::complex<double>>;

// Operands a modified gate may have in all: its matrix has 4^n entries.
inline constexpr std::uint64_t kMaxModifiedQubits = 8;
// Bound on the arithmetic (multiply-adds) spent building one modified gate's matrix.
inline constexpr double kMaxModifierWork = 4e9;

// The matrix of a circuit holding only gates and arbitrary unitaries, its global phase included.
Dense gates_matrix(const circuit::Circuit& circuit);

Dense adjoint(const Dense& m, std::uint64_t dim);

// m^k for a unitary m: integer k by repeated products (negative through the adjoint), other k
// through the eigen-decomposition with eigenphases in (−π, π] (the principal power).
std::expected<Dense, std::string> unitary_power(const Dense& m, std::uint64_t dim, double k);

// Adds `count` control operands in front (they become the low index bits): m acts where every
// control is 1 (0 for negative controls), the identity elsewhere.
Dense add_controls(const Dense& m, std::uint64_t dim, std::uint64_t count, bool negative);

}  // namespace orvek::qasm
