#pragma once
// Block products of the density kernels, built for several vector widths (density_lanes.h) and
// chosen from the CPU's features at run time. Every width computes each element with the same
// scalar operations in the same order, so the choice changes the speed and never a bit.
//
// Internal to the kernels; tests use `limit_density_loops` to compare the widths.
#include <cstdint>

namespace orvek::core::dsimd {

// Blocks processed side by side by one call.
inline constexpr std::uint64_t kLanes = 16;

// The terms kept per output of a superoperator: for output p, count[p] input indices in
// increasing order (those whose coefficient is not 0).
struct SparseRows {
  std::uint8_t count[16];
  std::uint8_t index[16][16];
};

template <class F>
struct BlockLoops {
  // out[p] = sum_x S[p][x] in[x] for p, x < 4 (2x2 blocks) or < 16 (4x4 blocks) on kLanes blocks
  // at once. `s`: the D2 x D2 complex matrix S, row-major, interleaved (re, im). io[x]: kLanes
  // complex numbers (element x of each block), read whole before any output is written back
  // through io[p].
  void (*superop4)(const F* s, F* const* io);
  void (*superop16)(const F* s, F* const* io);
  // The same products with the zero terms skipped, bit-identical to the above (see
  // density_lanes.h); for superoperators with many zero entries.
  void (*superop_sparse4)(const F* s, const SparseRows* rows, F* const* io);
  void (*superop_sparse16)(const F* s, const SparseRows* rows, F* const* io);
  // U B U^dagger on 2x2 and 4x4 blocks: `coef` holds U and then conj(U), row-major.
  void (*sandwich4)(const F* coef, F* const* io);
  void (*sandwich16)(const F* coef, F* const* io);
  // A controlled one-qubit U on 4x4 blocks indexed by (control bit) + 2 (target bit); `coef`
  // holds U and then conj(U). Elements with neither control bit set are not written.
  void (*controlled16)(const F* coef, F* const* io);
};

// Defined in density_avx2.cpp / density_avx512.cpp; null where that file was built without the
// instruction set.
extern const BlockLoops<double>* const kAvx2BlockLoopsF64;
extern const BlockLoops<float>* const kAvx2BlockLoopsF32;
extern const BlockLoops<double>* const kAvx512BlockLoopsF64;
extern const BlockLoops<float>* const kAvx512BlockLoopsF32;

// The widest loops this CPU runs (and the limit allows); never null.
const BlockLoops<double>& active_block_loops(double*);
const BlockLoops<float>& active_block_loops(float*);

// Tests and benchmarks only: caps the widths the kernels may take.
enum class DensityLoopLimit { Portable, Avx2, Any };
void limit_density_loops(DensityLoopLimit limit);

}  // namespace orvek::core::dsimd
