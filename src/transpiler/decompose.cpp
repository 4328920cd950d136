#include "transpiler/decompose.h"

#include <cmath>
#include <complex>

namespace orvek::transpiler {

using core::c64;

ZyzAngles decompose_unitary_zyz(const core::Mat2& u) {
  const c64 det = u[0] * u[3] - u[1] * u[2];
  const double alpha = std::atan2(det.imag(), det.real()) / 2.0;
  // Strip the phase so that V has unit determinant; then V11 = conj(V00) and V01 = −conj(V10).
  const c64 strip{std::cos(alpha), -std::sin(alpha)};
  const c64 v00 = u[0] * strip;
  const c64 v10 = u[2] * strip;
  const c64 v11 = u[3] * strip;
  const double a00 = std::abs(v00);
  const double a10 = std::abs(v10);
  const double gamma = 2.0 * std::atan2(a10, a00);
  auto arg = [](c64 z) { return std::atan2(z.imag(), z.real()); };

  double beta = 0.0;
  double delta = 0.0;
  if (a00 > kZyzThreshold && a10 > kZyzThreshold) {
    beta = arg(v11) + arg(v10);
    delta = arg(v11) - arg(v10);
  } else if (a00 <= kZyzThreshold) {
    // Anti-diagonal: only β − δ is determined, by V10. Deciding this branch by the vanishing
    // diagonal (rather than by a non-negligible V10) keeps a V10 of exactly the threshold, next to
    // a unit diagonal, from setting β through its meaningless phase.
    beta = 2.0 * arg(v10);
  } else {
    // Diagonal: only β + δ is determined, by V11.
    beta = 2.0 * arg(v11);
  }
  return ZyzAngles{alpha, beta, gamma, delta};
}

void append_unitary(circuit::Circuit& circuit, const core::Mat2& u, std::uint64_t q) {
  const ZyzAngles a = decompose_unitary_zyz(u);
  circuit.rz(a.delta, q);
  circuit.ry(a.gamma, q);
  circuit.rz(a.beta, q);
  circuit.global_phase += a.alpha;
}

void rebase_1q_zsx(circuit::Circuit& circuit, const core::Mat2& u, std::uint64_t q) {
  const ZyzAngles a = decompose_unitary_zyz(u);
  double last = 0.0;
  if (std::fabs(a.gamma) < kZyzThreshold) {
    last = a.beta + a.delta;
  } else {
    if (std::fabs(a.delta) > kZyzThreshold) circuit.rz(a.delta, q);
    circuit.sx(q);
    circuit.rz(a.gamma, q);
    circuit.sx(q);
    circuit.x(q);
    last = a.beta;
  }
  if (std::fabs(last) > kZyzThreshold) circuit.rz(last, q);
  circuit.global_phase += a.alpha;
}

}  // namespace orvek::transpiler
