#pragma once
// The schedule of a Clifford-augmented MPS run: the circuit read as Clifford items (tableau only),
// Pauli rotations exp(−i·θ/2·P) (the MPS) and rotations at multiples of π/2 that the tableau
// absorbs, with the clean-up pass that merges, drops and absorbs rotations.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "circuit/circuit.h"
#include "stabilizer/pauli.h"

namespace orvek::camps {

// exp(−i·θ/2·P), P the Hermitian Pauli with x bits `x` and z bits `z` (Y where both are set).
struct PauliRotation {
  std::vector<std::uint8_t> x;
  std::vector<std::uint8_t> z;
  double theta = 0.0;
};

struct CliffordItem {
  std::vector<stabilizer::CliffordOp> ops;
};
struct RotationItem {
  PauliRotation rotation;
};
// A rotation whose angle is a multiple of π/2: a Clifford, run on the tableau alone.
struct AbsorbedRotationItem {
  PauliRotation rotation;
};
using ScheduleItem = std::variant<CliffordItem, RotationItem, AbsorbedRotationItem>;

inline constexpr double kTwoPi = 6.283185307179586;
// preprocess() drops rotations (and merged pairs) whose reduced angle is below this in magnitude.
inline constexpr double kDropAngle = 1e-12;
// An angle counts as a multiple of π/2 when θ/(π/2) lies within this of an integer (the
// tolerance of stabilizer::angle_multiple): wide enough for the rounding of merged sums such as
// π/4 + π/4, narrow enough that the absorbed angle differs from θ by at most 1.6e-9.
inline constexpr double kAbsorbTolerance = 1e-9;

class Schedule {
 public:
  explicit Schedule(std::size_t n) : n_(n) {}

  std::size_t num_qubits() const { return n_; }
  // Rotations pushed, before preprocessing.
  std::uint64_t n_rotations_raw() const { return n_rotations_raw_; }
  const std::vector<ScheduleItem>& items() const { return items_; }

  // Appends the operations to a trailing Clifford item, or starts one.
  void push_clifford(std::vector<stabilizer::CliffordOp> ops);
  // Aborts when x or z does not have n entries.
  void push_rotation(std::vector<std::uint8_t> x, std::vector<std::uint8_t> z, double theta);
  // Angles reduced modulo 2π (fmod); rotations below kDropAngle removed; a rotation with the same
  // Pauli as the item directly before it (a kept rotation, no Clifford item or absorbed rotation
  // in between) merged into it, the pair removed when the reduced sum is below kDropAngle; then
  // every rotation at a multiple of π/2 becomes an absorbed rotation.
  void preprocess();

 private:
  std::size_t n_;
  std::uint64_t n_rotations_raw_ = 0;
  std::vector<ScheduleItem> items_;
};

// The rotation R_P(θ) from (qubit, Pauli code) pairs, codes 1 = X, 2 = Y, 3 = Z.
PauliRotation camps_rot(std::size_t n, std::initializer_list<std::pair<std::uint64_t, std::uint8_t>> paulis,
                        double theta);
// The Clifford+Rz sequence of a Toffoli gate on controls c1, c2 and target t.
void camps_toffoli(Schedule& schedule, std::uint64_t c1, std::uint64_t c2, std::uint64_t t);
// Appends the items of one gate (global phases dropped), or returns the refusal message.
std::expected<void, std::string> apply_gate_to_camps(Schedule& schedule, const core::Gate& gate,
                                                     const circuit::QubitList& targets);
// The schedule of a whole circuit. Measurements at the end are skipped; a dynamic circuit (a
// measurement followed by gates, reset, control flow), noise and arbitrary unitaries are refused.
std::expected<Schedule, std::string> schedule_of_circuit(const circuit::Circuit& circuit);

}  // namespace orvek::camps
