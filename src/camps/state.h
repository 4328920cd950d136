#pragma once
// The Clifford-augmented MPS: |ψ⟩ = C·|φ⟩ with the Clifford C kept as the tableau of D = C† and
// φ an MPS that only non-Clifford rotations touch, each conjugated into φ's frame first
// (exp(−i·θ/2·P) on ψ is exp(−i·θ/2·D·P·D†) on φ). After a rotation, two-site Clifford
// disentanglers g chosen from a fixed candidate set are applied to φ over the bonds the rotation
// spans and compensated in the tableau (D becomes g·D), lowering the bond dimensions.
//
// Scoring: a candidate is scored from the Schmidt values its matrix leaves at the bond. Candidates
// that share a two-qubit core differ only by one-qubit gates after it, which do not change those
// values, so one spectrum per core (five per bond visit, with the identity) serves every
// candidate; SpectrumScoring::PerCandidate decomposes every candidate's block instead (a check of
// that equivalence, and a baseline for measuring it).
#include <array>
#include <complex>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "camps/matrices.h"
#include "camps/schedule.h"
#include "core/pauli_sum.h"
#include "mps/mps.h"
#include "stabilizer/pauli.h"

namespace orvek::camps {

using stabilizer::PauliOp;
using stabilizer::Tableau;

enum class Objective : std::uint8_t { Rank, Entropy };
enum class SpectrumScoring : std::uint8_t { PerCore, PerCandidate };

// Every score comparison treats real values closer than this as equal.
inline constexpr double kScoreTolerance = 1e-9;
// Singular values at or below max(trunc_threshold, kRankFloor) do not count in the rank objective.
inline constexpr double kRankFloor = 1e-12;
// Weight of the i-th upcoming rotation in the lookahead penalty: kLookaheadDecay^i.
inline constexpr double kLookaheadDecay = 0.7;

struct CampsCounters {
  std::uint64_t rotations_applied = 0;
  std::uint64_t disentanglers_applied = 0;
  std::uint64_t bond_visits = 0;
  std::uint64_t clifford_absorbed = 0;
};

// One Pauli term: codes per qubit (0 = I, 1 = X, 2 = Y, 3 = Z; entry q is qubit q) and its
// coefficient.
using CampsTerm = core::PauliTerm;

// An upcoming rotation's Pauli restricted to one bond: (x_j, z_j, x_{j+1}, z_{j+1}).
using BondPauli = std::array<std::uint8_t, 4>;

// Score of a candidate at one bond. Rank objective: (rank, tail weight, lookahead penalty, Rényi-2
// entropy) compared in that order; entropy objective: the entropy alone.
struct CandidateScore {
  std::size_t rank = 0;
  double tail = 0.0;
  double penalty = 0.0;
  double renyi2 = 0.0;
};
// True when `a` is strictly better than `b`.
bool score_better(const CandidateScore& a, const CandidateScore& b, Objective objective);

// The score of a normalised spectrum s (non-increasing) under the rank objective's first, second
// and fourth components; the penalty is left 0.
CandidateScore spectrum_score(std::span<const double> s, double rank_cutoff, std::size_t bond_cap);

// Σ_i 0.7^i·(w_after − w_before) over the upcoming Paulis (nearest first), w the number of the
// bond's two sites on which the Pauli acts, before and after conjugation by the candidate's
// operations (local qubits 0 and 1, list order, phases ignored). 0 for an empty list.
double lookahead_penalty(std::span<const CliffordOp> candidate_ops, std::span<const BondPauli> upcoming);

// Folds the Clifford rotation exp(−i·θ/2·P), θ a multiple of π/2, into D (D becomes D·R†); the
// MPS is untouched. Aborts when θ is not within kAbsorbTolerance of a multiple of π/2.
void absorb_clifford_rotation_into(Tableau& d, const PauliRotation& rotation);

// D·P·D† for the Hermitian Pauli (x, z), as codes (0..3) and a sign ±1.
struct FramePauli {
  std::vector<std::uint8_t> codes;
  int sign = 1;
};
FramePauli conjugate_into_frame(const Tableau& d, const std::vector<std::uint8_t>& x,
                                const std::vector<std::uint8_t>& z);

class CampsState {
 public:
  // Aborts on max_bond_dim 0 or a negative or non-finite trunc_threshold (the MPS's checks);
  // sweeps 0 counts as 1.
  CampsState(std::size_t n, std::size_t max_bond_dim, Mode mode, Objective objective, std::uint64_t lookahead,
             std::uint64_t sweeps, double trunc_threshold,
             SpectrumScoring scoring = SpectrumScoring::PerCore);

  void run_schedule(const Schedule& schedule);
  // ψ ← g·ψ for the operations in order (D ← D·g†).
  void apply_clifford(std::span<const CliffordOp> ops);
  // ψ ← exp(−i·θ/2·P)·ψ, then disentangling. `upcoming`: the next rotations' Paulis in φ's frame
  // as it holds after this rotation (nearest first), for the lookahead penalty.
  void apply_pauli_rotation_impl(const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& z,
                                 double theta, std::vector<PauliOp> upcoming = {});
  // ⟨ψ|H|ψ⟩/⟨ψ|ψ⟩ for H = Σ h·P. The imaginary total must stay within 1e-6·Σ|h| (rounding of a
  // Hermitian sum stays far below it); otherwise the error text names it.
  std::expected<double, std::string> expectation(std::span<const CampsTerm> terms) const;
  std::size_t observed_max_bond_dim() const;

  std::size_t num_qubits() const { return n_; }
  std::uint64_t lookahead() const { return lookahead_; }
  const CampsCounters& counters() const { return counters_; }
  double truncation_error_sum() const { return mps_.truncation_error_sum; }
  const mps::Mps<double>& mps() const { return mps_; }
  const Tableau& tableau() const { return tableau_; }
  const std::vector<Candidate>& candidates() const { return candidates_; }

 private:
  void disentangle(std::size_t lo, std::size_t hi, std::vector<PauliOp>& upcoming);
  // Index of the best candidate at bond j (0 = identity).
  std::size_t choose_candidate(std::size_t j, const std::vector<PauliOp>& upcoming) const;
  std::vector<PauliOp> upcoming_after(const Schedule& schedule, std::size_t index) const;

  std::size_t n_;
  mps::Mps<double> mps_;
  Tableau tableau_;
  std::vector<Candidate> candidates_;
  // For each candidate, the 4-bit bond Pauli (x0 | z0<<1 | x1<<2 | z1<<3) after conjugation.
  std::vector<std::array<std::uint8_t, 16>> pauli_maps_;
  std::uint64_t lookahead_;
  std::uint64_t sweeps_;
  Mode mode_;
  Objective objective_;
  SpectrumScoring scoring_;
  double trunc_threshold_;
  CampsCounters counters_;
};

}  // namespace orvek::camps
