#pragma once
// Noise channels read as Pauli channels: ρ → Σ_P p_P · P ρ P, the only noise a Pauli frame can
// carry exactly. A channel qualifies when its process matrix in the Pauli basis is diagonal,
// which covers every channel whose Kraus operators are scaled Pauli products, and also channels
// such as phase damping whose Kraus operators are not Paulis but whose action is (ρ01 shrinks by
// √(1−γ), the same map as a phase flip with p = (1 − √(1−γ))/2).
#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "core/noise.h"

namespace orvek::stabilizer {

// Probabilities of the non-identity Paulis. One qubit: index 1..3 = X, Y, Z (entry 0 unused).
// Two qubits: index p0 + 4·p1 (1..15) with p0 the Pauli on the first qubit, p1 on the second,
// codes 0 = I, 1 = X, 2 = Y, 3 = Z. `cumulative[i]` is the sum of p over indices 1..i, so the
// last entry is the total probability that any Pauli is applied.
struct PauliChannel1 {
  std::array<double, 4> p{};
  std::array<double, 4> cumulative{};
  double total() const { return cumulative[3]; }
};
struct PauliChannel2 {
  std::array<double, 16> p{};
  std::array<double, 16> cumulative{};
  double total() const { return cumulative[15]; }
};

// Largest off-diagonal process-matrix entry accepted as zero.
inline constexpr double kPauliChannelTolerance = 1e-9;

// The Pauli channel of `channel`, or the message that refuses a channel that is not one.
std::expected<PauliChannel1, std::string> pauli_channel_of(const core::NoiseChannel& channel);
std::expected<PauliChannel2, std::string> pauli_channel_of(const core::NoiseChannel2& channel);

// The Pauli chosen by a uniform draw u in [0, 1): 0 (identity) when u ≥ total, else the first
// index i with u < cumulative[i].
int choose_pauli(const PauliChannel1& channel, double u);
int choose_pauli(const PauliChannel2& channel, double u);

}  // namespace orvek::stabilizer
