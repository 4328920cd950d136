#pragma once
// Plain dense state vector for checking MPS results: amplitudes in double, qubit q = bit q.
#include <cmath>
#include <complex>
#include <cstddef>
#include <random>
#include <vector>

namespace orvek::mps::test {

using C = std::complex<double>;

struct Dense {
  std::size_t n;
  std::vector<C> a;
  explicit Dense(std::size_t n_qubits) : n(n_qubits), a(std::size_t{1} << n_qubits) { a[0] = 1; }

  // m row-major 2x2.
  void apply1(const C* m, std::size_t q) {
    const std::size_t bit = std::size_t{1} << q;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i & bit) continue;
      const C x = a[i], y = a[i | bit];
      a[i] = m[0] * x + m[1] * y;
      a[i | bit] = m[2] * x + m[3] * y;
    }
  }
  // m row-major 4x4, index b_{q0} + 2·b_{q1}.
  void apply2(const C* m, std::size_t q0, std::size_t q1) {
    const std::size_t b0 = std::size_t{1} << q0, b1 = std::size_t{1} << q1;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if ((i & b0) || (i & b1)) continue;
      const std::size_t idx[4] = {i, i | b0, i | b1, i | b0 | b1};
      C v[4];
      for (int k = 0; k < 4; ++k) v[k] = a[idx[k]];
      for (int r = 0; r < 4; ++r) {
        C acc{};
        for (int k = 0; k < 4; ++k) acc += m[r * 4 + k] * v[k];
        a[idx[r]] = acc;
      }
    }
  }
};

// Haar-ish random unitary of size d (QR of a Gaussian matrix by Gram–Schmidt), row-major.
inline std::vector<C> random_unitary(std::size_t d, std::mt19937_64& gen) {
  std::normal_distribution<double> nd;
  std::vector<C> u(d * d);
  for (std::size_t c = 0; c < d; ++c) {
    for (std::size_t r = 0; r < d; ++r) u[r * d + c] = {nd(gen), nd(gen)};
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t p = 0; p < c; ++p) {
        C dot{};
        for (std::size_t r = 0; r < d; ++r) dot += std::conj(u[r * d + p]) * u[r * d + c];
        for (std::size_t r = 0; r < d; ++r) u[r * d + c] -= dot * u[r * d + p];
      }
    }
    double norm = 0;
    for (std::size_t r = 0; r < d; ++r) norm += std::norm(u[r * d + c]);
    for (std::size_t r = 0; r < d; ++r) u[r * d + c] /= std::sqrt(norm);
  }
  return u;
}

}  // namespace orvek::mps::test
