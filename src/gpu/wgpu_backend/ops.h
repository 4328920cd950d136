#pragma once
// One gate for the GPU state-vector kernels, with complex single-precision matrix entries
// (row-major). Qubit q is bit q of a basis index.
#include <array>
#include <complex>
#include <cstdint>
#include <variant>

namespace orvek::gpu {

using Complex32 = std::complex<float>;

namespace op {
// 2x2 matrix on the amplitude pair (bit `target` = 0, = 1).
struct Single {
  std::uint64_t target = 0;
  std::array<Complex32, 4> m{};
};
// 4x4 matrix over k = b0 + 2·b1 (b0 the bit of q0, b1 the bit of q1).
struct Two {
  std::uint64_t q0 = 0;
  std::uint64_t q1 = 0;
  std::array<Complex32, 16> m{};
};
// 2x2 matrix on the pair of `tgt` where bit `ctrl` is 1.
struct Controlled1q {
  std::uint64_t ctrl = 0;
  std::uint64_t tgt = 0;
  std::array<Complex32, 4> m{};
};
}  // namespace op

using WgpuOp = std::variant<op::Single, op::Two, op::Controlled1q>;

}  // namespace orvek::gpu
