#include "qasm/modifiers.h"

#include <cmath>
#include <complex>
// LAPACKE takes std::complex directly when these are defined before its header.
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapacke.h>

#include "support/error.h"

namespace orvek::qasm {

namespace {

using c64 = std::complex<double>;

Dense matmul(const Dense& a, const Dense& b, std::uint64_t dim) {
  Dense r(dim * dim);
  for (std::uint64_t i = 0; i < dim; ++i)
    for (std::uint64_t k = 0; k < dim; ++k) {
      const c64 aik = a[i * dim + k];
      if (aik == 0.0) continue;
      for (std::uint64_t j = 0; j < dim; ++j) r[i * dim + j] += aik * b[k * dim + j];
    }
  return r;
}

Dense identity(std::uint64_t dim) {
  Dense m(dim * dim);
  for (std::uint64_t i = 0; i < dim; ++i) m[i * dim + i] = 1.0;
  return m;
}

// Left-multiplies `total` (over n qubits) by `sub` acting on `targets`.
void apply(Dense& total, std::uint64_t n, const Dense& sub, const std::vector<std::uint64_t>& targets) {
  const std::uint64_t dim = std::uint64_t{1} << n, k = targets.size(), sdim = std::uint64_t{1} << k;
  std::uint64_t mask = 0;
  for (auto t : targets) mask |= std::uint64_t{1} << t;
  std::vector<std::uint64_t> idx(sdim);
  Dense in(sdim);
  for (std::uint64_t base = 0; base < dim; ++base) {
    if (base & mask) continue;
    for (std::uint64_t a = 0; a < sdim; ++a) {
      std::uint64_t r = base;
      for (std::uint64_t j = 0; j < k; ++j)
        if ((a >> j) & 1) r |= std::uint64_t{1} << targets[j];
      idx[a] = r;
    }
    for (std::uint64_t col = 0; col < dim; ++col) {
      for (std::uint64_t a = 0; a < sdim; ++a) in[a] = total[idx[a] * dim + col];
      for (std::uint64_t a = 0; a < sdim; ++a) {
        c64 acc = 0.0;
        for (std::uint64_t b = 0; b < sdim; ++b) acc += sub[a * sdim + b] * in[b];
        total[idx[a] * dim + col] = acc;
      }
    }
  }
}

}  // namespace

Dense gates_matrix(const circuit::Circuit& c) {
  const std::uint64_t n = c.num_qubits, dim = std::uint64_t{1} << n;
  Dense m = identity(dim);
  for (const auto& ins : c.instructions) {
    if (const auto* g = ins.get_if<circuit::ApplyGate>()) {
      apply(m, n, g->gate.dense_matrix(), g->targets);
    } else if (const auto* u = ins.get_if<circuit::ApplyUnitary>()) {
      apply(m, n, u->matrix, u->targets);
    } else {
      throw Abort("gates_matrix: only gates and unitaries have a matrix");
    }
  }
  if (c.global_phase != 0.0) {
    const c64 ph{std::cos(c.global_phase), std::sin(c.global_phase)};
    for (auto& e : m) e *= ph;
  }
  return m;
}

Dense adjoint(const Dense& m, std::uint64_t dim) {
  Dense r(dim * dim);
  for (std::uint64_t i = 0; i < dim; ++i)
    for (std::uint64_t j = 0; j < dim; ++j) r[i * dim + j] = std::conj(m[j * dim + i]);
  return r;
}

std::expected<Dense, std::string> unitary_power(const Dense& m, std::uint64_t dim, double k) {
  if (!std::isfinite(k)) return std::unexpected(std::string("the exponent is not finite"));
  const double rk = std::round(k);
  if (std::abs(k - rk) < 1e-12 && std::abs(rk) < 1e9) {
    Dense base = rk < 0 ? adjoint(m, dim) : m;
    auto e = static_cast<std::uint64_t>(std::abs(rk));
    Dense r = identity(dim);
    while (e) {
      if (e & 1) r = matmul(r, base, dim);
      e >>= 1;
      if (e) base = matmul(base, base, dim);
    }
    return r;
  }
  // U's Hermitian and anti-Hermitian parts commute; a generic combination of them has U's
  // eigenvectors. Two eigenphases λ1, λ2 give equal values of cos(λ − t) only when λ1 + λ2 = 2t,
  // so a second angle settles any such coincidence.
  const Dense md = adjoint(m, dim);
  for (double t : {0.3183098861837907, 1.2566370614359172, 2.5132741228718345}) {
    Dense a(dim * dim);
    for (std::uint64_t i = 0; i < dim * dim; ++i) {
      const c64 h = (m[i] + md[i]) / 2.0, s = (m[i] - md[i]) / c64(0.0, 2.0);
      a[i] = h * std::cos(t) + s * std::sin(t);
    }
    std::vector<double> w(dim);
    if (LAPACKE_zheev(LAPACK_ROW_MAJOR, 'V', 'U', static_cast<lapack_int>(dim), a.data(),
                      static_cast<lapack_int>(dim), w.data()) != 0)
      continue;
    const Dense& v = a;
    const Dense d = matmul(adjoint(v, dim), matmul(m, v, dim), dim);
    double off = 0.0;
    for (std::uint64_t i = 0; i < dim; ++i)
      for (std::uint64_t j = 0; j < dim; ++j)
        if (i != j) off = std::max(off, std::abs(d[i * dim + j]));
    if (off > 1e-10) continue;
    Dense dk(dim * dim);
    for (std::uint64_t i = 0; i < dim; ++i) {
      const double lam = std::arg(d[i * dim + i]);
      dk[i * dim + i] = c64(std::cos(k * lam), std::sin(k * lam));
    }
    return matmul(v, matmul(dk, adjoint(v, dim), dim), dim);
  }
  return std::unexpected(std::string("the eigen-decomposition of the gate's matrix did not converge"));
}

Dense add_controls(const Dense& m, std::uint64_t dim, std::uint64_t count, bool negative) {
  const std::uint64_t cdim = std::uint64_t{1} << count, ndim = dim * cdim;
  const std::uint64_t active = negative ? 0 : cdim - 1;
  Dense r(ndim * ndim);
  for (std::uint64_t i = 0; i < ndim; ++i) {
    const std::uint64_t ci = i & (cdim - 1), ti = i >> count;
    if (ci != active) {
      r[i * ndim + i] = 1.0;
      continue;
    }
    for (std::uint64_t tj = 0; tj < dim; ++tj) r[i * ndim + ((tj << count) | active)] = m[ti * dim + tj];
  }
  return r;
}

}  // namespace orvek::qasm
