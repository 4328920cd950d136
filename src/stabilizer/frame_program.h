#pragma once
// A dynamic Clifford circuit read for Pauli-frame sampling.
//
// `check_dynamic_clifford` walks every instruction at every depth once: gates must be Clifford
// (the tableau recogniser), noise must be a Pauli channel, arbitrary unitaries are refused. The
// Pauli channels it finds are kept by instruction, so neither sampler reads a Kraus list again.
//
// `compile_frames` runs the noiseless circuit once on a tableau (the reference run) and writes, in
// the same pass, the flat list of frame operations that every shot replays: a shot's state is
// always F·|reference⟩ for a Pauli frame F, so gates conjugate F, noise multiplies Paulis into F,
// a measurement reads the reference outcome flipped by F's X part, a reset clears F's X part.
// Frames start with, and after every measurement or reset get, a random Z part on the measured
// qubit: Z_q stabilizes the post-measurement state, so this changes no state, and it spreads F
// uniformly over the stabilizer group, which is what turns the reference's one outcome of a random
// measurement into a fair coin per shot. A randomization whose Z bit can reach nothing before the
// qubit's next measurement or reset is dropped.
//
// Control flow whose bodies apply only Paulis is exact on frames: each Pauli of a body becomes a
// guarded flip, applied to the shots whose measured bits satisfy its guard but not the reference's
// (or the other way round), since the reference took its own branch. Loops with such bodies keep
// their classical bits unchanged, so a while loop runs its body max_iters times or not at all and
// only the parity of the repetitions matters. For loops at the top level are unrolled. Any other
// control flow (a body that measures, resets, applies non-Pauli gates or noise) leaves no Pauli
// relation between branches: `compile_frames` returns nothing and the circuit is sampled shot by
// shot on tableaux.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "circuit/circuit.h"
#include "stabilizer/pauli_channel.h"

namespace orvek::stabilizer {

struct NoiseTables {
  std::unordered_map<const circuit::Instruction*, std::uint32_t> index;  // into one1 or two
  std::vector<PauliChannel1> one;
  std::vector<PauliChannel2> two;
};

// Refuses non-Clifford gates (the recogniser's messages), arbitrary unitaries and non-Pauli noise.
std::expected<NoiseTables, std::string> check_dynamic_clifford(const circuit::Circuit& circuit);

enum class FrameOpKind : std::uint8_t {
  H,        // swap x, z of a
  S,        // z_a ^= x_a
  Sx,       // x_a ^= z_a
  Cx,       // x_b ^= x_a, z_a ^= z_b
  Cz,       // z_a ^= x_b, z_b ^= x_a
  Swap,     // exchange a and b
  Measure,  // cbit b (kNoCbit: none) = x_a ^ ref
  Reset,    // x_a = 0
  RandomZ,  // z_a = fresh random bits
  Noise1,   // one-qubit Pauli channel `index` on a
  Noise2,   // two-qubit Pauli channel `index` on a, b
  FlipIf,   // guard `index`
  Nop,
};

inline constexpr std::uint32_t kNoCbit = 0xFFFFFFFFU;

struct FrameOp {
  FrameOpKind kind = FrameOpKind::Nop;
  std::uint8_t ref = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t index = 0;
};

// packed(cbits) == value, or its negation. Entries of -1 read as 0 (a classical bit at or beyond
// the register size).
struct FrameLiteral {
  std::vector<std::int64_t> cbits;
  std::uint64_t value = 0;
  bool negate = false;
  bool never = false;  // value has a bit set beyond the list: packed(cbits) == value cannot hold
};

// Flip Pauli (x, z) on qubit when the conjunction of literals holds for a shot, xor `ref`.
struct FrameGuard {
  std::vector<FrameLiteral> literals;
  std::uint8_t ref = 0;
  std::uint32_t qubit = 0;
  bool x = false;
  bool z = false;
};

struct FrameProgram {
  std::uint64_t num_qubits = 0;
  std::uint64_t num_cbits = 0;
  std::vector<FrameOp> ops;
  std::vector<PauliChannel1> noise1;
  std::vector<PauliChannel2> noise2;
  std::vector<FrameGuard> guards;
};

// Unrolled programs longer than this are sampled shot by shot instead.
inline constexpr std::size_t kMaxFrameOps = std::size_t{1} << 25;

// The frame program, or nothing when the circuit needs per-shot tableaux (see above). `tables`
// must come from check_dynamic_clifford on the same circuit.
std::optional<FrameProgram> compile_frames(const circuit::Circuit& circuit, const NoiseTables& tables);

}  // namespace orvek::stabilizer
