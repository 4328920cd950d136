#pragma once
// The block products of the density kernels on GCC vector types, for one vector width. Included by
// density.cpp (portable x86-64 baseline: 16-byte vectors) and by density_avx2.cpp and
// density_avx512.cpp (built for those instruction sets), each with its own vector traits.
//
// Everything here is in an anonymous namespace and uses no inline or template code of the standard
// library: code shared with the baseline build through such functions could be emitted with a
// wider instruction set and picked by the linker for every caller.
//
// Lanes: a lane is one block of the matrix (one 2x2 or 4x4 block of rho). `kLanes` blocks are
// processed side by side; element x of every lane is one row of kLanes complex numbers,
// interleaved (re, im) as they are stored, reached through io[x]. The product
//   out[p] = sum_x S[p][x] * in[x]     (x from 0 upward)
// is formed lane by lane with exactly the scalar operations of the plain loop: each complex product
// s*b as (sr*br + (-si)*bi, sr*bi + si*br), the first product taken as the start value and the
// others added one by one. So every width gives the same bits as the scalar code, and no result
// depends on how many lanes or threads ran.
#include <cstdint>

#include "core/density_simd.h"

namespace orvek::core::dsimd {
namespace {

// V holds NF scalars of F (NF / 2 complex numbers). The inputs are copied (with their swapped
// halves) to local arrays first, so outputs may overwrite them; the products then run in tiles of
// P outputs times VB vectors, whose sums stay in registers while x runs over the inputs.
template <class L, int D2>
void superop_lanes(const typename L::F* s, typename L::F* const* io) {
  using V = typename L::V;
  using F = typename L::F;
  constexpr int NF = L::NF;
  constexpr int NV = 2 * static_cast<int>(kLanes) / NF;
  constexpr int VB = NV < 4 ? NV : 4;
  constexpr int P = L::P < D2 ? L::P : D2;
  V b[D2][NV], bs[D2][NV];
  for (int x = 0; x < D2; ++x)
    for (int v = 0; v < NV; ++v) {
      b[x][v] = L::load(io[x] + v * NF);
      bs[x][v] = L::swap(b[x][v]);
    }
  const V pm = L::alternating();  // (-1, 1, -1, 1, ...)
  for (int v0 = 0; v0 < NV; v0 += VB)
    for (int p0 = 0; p0 < D2; p0 += P) {
      V acc[P][VB];
      for (int q = 0; q < P; ++q) {
        const F* sp = s + 2 * D2 * (p0 + q);
        const V sr = L::splat(sp[0]), si = pm * L::splat(sp[1]);
        for (int v = 0; v < VB; ++v) acc[q][v] = sr * b[0][v0 + v] + si * bs[0][v0 + v];
      }
      for (int x = 1; x < D2; ++x) {
        V bx[VB], bsx[VB];
        for (int v = 0; v < VB; ++v) {
          bx[v] = b[x][v0 + v];
          bsx[v] = bs[x][v0 + v];
        }
        for (int q = 0; q < P; ++q) {
          const F* sp = s + 2 * D2 * (p0 + q) + 2 * x;
          const V sr = L::splat(sp[0]), si = pm * L::splat(sp[1]);
          for (int v = 0; v < VB; ++v) acc[q][v] = acc[q][v] + (sr * bx[v] + si * bsx[v]);
        }
      }
      for (int q = 0; q < P; ++q)
        for (int v = 0; v < VB; ++v) L::store(io[p0 + q] + (v0 + v) * NF, acc[q][v]);
    }
}

template <class L>
constexpr BlockLoops<typename L::F> kBlockLoopsOf{&superop_lanes<L, 4>, &superop_lanes<L, 16>};

}  // namespace
}  // namespace orvek::core::dsimd
