#pragma once
// Test-only reference: gate matrices written out directly from their textbook definitions, a
// dense circuit-unitary builder and random inputs. Nothing here calls the transpiler, and gate
// matrices are not taken from the gate module either, so a rewrite and the reference cannot share
// a mistake.
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "simulator/circuit.h"

namespace orvek::transpiler::testref {

using c = std::complex<double>;
using Dense = std::vector<c>;  // row-major square matrix
using core::GateKind;

inline constexpr double kPi = 3.141592653589793;
inline const c I{0.0, 1.0};

inline c cis(double x) { return {std::cos(x), std::sin(x)}; }

// Square matrix of dimension 2^k for a gate kind with its parameters, first operand = bit 0.
inline Dense gate_matrix(GateKind kind, const std::array<double, 4>& p) {
  const double r = 1.0 / std::sqrt(2.0);
  const double th = p[0];
  const double co = std::cos(th / 2), si = std::sin(th / 2);
  auto one = [](c a, c b, c d, c e) { return Dense{a, b, d, e}; };
  auto u3 = [&](double t, double ph, double l) {
    const double cc = std::cos(t / 2), ss = std::sin(t / 2);
    return one(cc, -cis(l) * ss, cis(ph) * ss, cis(ph + l) * cc);
  };
  auto controlled = [](const Dense& m) {
    Dense out(16, 0.0);
    out[0 * 4 + 0] = 1.0;
    out[2 * 4 + 2] = 1.0;
    out[1 * 4 + 1] = m[0];
    out[1 * 4 + 3] = m[1];
    out[3 * 4 + 1] = m[2];
    out[3 * 4 + 3] = m[3];
    return out;
  };
  auto rx = [&](double t) { return one(std::cos(t / 2), -I * std::sin(t / 2), -I * std::sin(t / 2), std::cos(t / 2)); };
  auto ry = [&](double t) { return one(std::cos(t / 2), -std::sin(t / 2), std::sin(t / 2), std::cos(t / 2)); };
  auto rz = [&](double t) { return one(cis(-t / 2), 0.0, 0.0, cis(t / 2)); };
  auto rows4 = [](std::initializer_list<c> v) { return Dense(v); };
  const c is = I * si;
  switch (kind) {
    case GateKind::H: return one(r, r, r, -r);
    case GateKind::X: return one(0.0, 1.0, 1.0, 0.0);
    case GateKind::Y: return one(0.0, -I, I, 0.0);
    case GateKind::Z: return one(1.0, 0.0, 0.0, -1.0);
    case GateKind::S: return one(1.0, 0.0, 0.0, I);
    case GateKind::Sdg: return one(1.0, 0.0, 0.0, -I);
    case GateKind::T: return one(1.0, 0.0, 0.0, cis(kPi / 4));
    case GateKind::Tdg: return one(1.0, 0.0, 0.0, cis(-kPi / 4));
    case GateKind::Sx: return one(c(0.5, 0.5), c(0.5, -0.5), c(0.5, -0.5), c(0.5, 0.5));
    case GateKind::Sxdg: return one(c(0.5, -0.5), c(0.5, 0.5), c(0.5, 0.5), c(0.5, -0.5));
    case GateKind::Rx: return rx(th);
    case GateKind::Ry: return ry(th);
    case GateKind::Rz: return rz(th);
    case GateKind::P: return one(1.0, 0.0, 0.0, cis(th));
    case GateKind::U2: return one(r, -r * cis(p[1]), r * cis(p[0]), r * cis(p[0] + p[1]));
    case GateKind::U: return u3(p[0], p[1], p[2]);
    case GateKind::Id: return one(1.0, 0.0, 0.0, 1.0);
    case GateKind::CNOT: return controlled(one(0.0, 1.0, 1.0, 0.0));
    case GateKind::CY: return controlled(one(0.0, -I, I, 0.0));
    case GateKind::CH: return controlled(one(r, r, r, -r));
    case GateKind::CRx: return controlled(rx(th));
    case GateKind::CRy: return controlled(ry(th));
    case GateKind::CRz: return controlled(rz(th));
    case GateKind::CP: return controlled(one(1.0, 0.0, 0.0, cis(th)));
    case GateKind::CU3: return controlled(u3(p[0], p[1], p[2]));
    case GateKind::CU: {
      Dense m = u3(p[0], p[1], p[2]);
      for (c& x : m) x *= cis(p[3]);
      return controlled(m);
    }
    case GateKind::CZ: return rows4({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1});
    case GateKind::SWAP: return rows4({1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1});
    case GateKind::ISwap: return rows4({1, 0, 0, 0, 0, 0, I, 0, 0, I, 0, 0, 0, 0, 0, 1});
    case GateKind::Rxx: return rows4({co, 0, 0, -is, 0, co, -is, 0, 0, -is, co, 0, -is, 0, 0, co});
    case GateKind::Ryy: return rows4({co, 0, 0, is, 0, co, -is, 0, 0, -is, co, 0, is, 0, 0, co});
    case GateKind::Rzz: {
      const c m = cis(-th / 2), pl = cis(th / 2);
      return rows4({m, 0, 0, 0, 0, pl, 0, 0, 0, 0, pl, 0, 0, 0, 0, m});
    }
    case GateKind::Dcx: return rows4({1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0});
    case GateKind::Ecr: {
      Dense m = rows4({0, 1, 0, I, 1, 0, -I, 0, 0, I, 0, 1, -I, 0, 1, 0});
      for (c& x : m) x *= r;
      return m;
    }
    case GateKind::Rzx: return rows4({co, 0, -is, 0, 0, co, 0, is, -is, 0, co, 0, 0, is, 0, co});
    case GateKind::XxPlusYy: return rows4({1, 0, 0, 0, 0, co, -is, 0, 0, -is, co, 0, 0, 0, 0, 1});
    case GateKind::XxMinusYy: return rows4({co, 0, 0, -is, 0, 1, 0, 0, 0, 0, 1, 0, -is, 0, 0, co});
    case GateKind::Toffoli:
    case GateKind::Fredkin: {
      Dense m(64, 0.0);
      for (int i = 0; i < 8; ++i) {
        int j = i;
        if (kind == GateKind::Toffoli && (i & 3) == 3) j = i ^ 4;
        if (kind == GateKind::Fredkin && (i & 1) && (((i >> 1) & 1) != ((i >> 2) & 1))) j = i ^ 6;
        m[j * 8 + i] = 1.0;
      }
      return m;
    }
  }
  throw std::logic_error("unknown gate kind");
}

// Applies a 2^k x 2^k matrix on `targets` (bit j of its index = targets[j]) to every column of u.
inline void apply_left(Dense& u, std::size_t n, const Dense& m, const std::vector<std::uint64_t>& targets) {
  const std::size_t dim = std::size_t{1} << n;
  const std::size_t k = targets.size();
  const std::size_t sub = std::size_t{1} << k;
  std::uint64_t mask = 0;
  for (auto t : targets) mask |= std::uint64_t{1} << t;
  std::vector<c> in(sub), out(sub);
  for (std::size_t col = 0; col < dim; ++col) {
    for (std::size_t base = 0; base < dim; ++base) {
      if (base & mask) continue;
      for (std::size_t a = 0; a < sub; ++a) {
        std::size_t idx = base;
        for (std::size_t j = 0; j < k; ++j)
          if ((a >> j) & 1) idx |= std::size_t{1} << targets[j];
        in[a] = u[idx * dim + col];
      }
      for (std::size_t a = 0; a < sub; ++a) {
        c acc = 0.0;
        for (std::size_t b = 0; b < sub; ++b) acc += m[a * sub + b] * in[b];
        out[a] = acc;
      }
      for (std::size_t a = 0; a < sub; ++a) {
        std::size_t idx = base;
        for (std::size_t j = 0; j < k; ++j)
          if ((a >> j) & 1) idx |= std::size_t{1} << targets[j];
        u[idx * dim + col] = out[a];
      }
    }
  }
}

// Full unitary of a circuit of gates and arbitrary unitaries, global phase included.
inline Dense circuit_unitary(const sim::Circuit& circuit) {
  const std::size_t n = circuit.num_qubits;
  const std::size_t dim = std::size_t{1} << n;
  Dense u(dim * dim, 0.0);
  for (std::size_t i = 0; i < dim; ++i) u[i * dim + i] = 1.0;
  for (const auto& ins : circuit.instructions) {
    if (const auto* g = ins.get_if<sim::ApplyGate>()) {
      apply_left(u, n, gate_matrix(g->gate.kind, g->gate.params), g->targets);
    } else if (const auto* m = ins.get_if<sim::ApplyUnitary>()) {
      apply_left(u, n, m->matrix, m->targets);
    } else {
      throw std::logic_error("circuit_unitary: only gates and unitaries");
    }
  }
  const c phase = cis(circuit.global_phase);
  for (c& x : u) x *= phase;
  return u;
}

inline double max_abs_diff(const Dense& a, const Dense& b) {
  if (a.size() != b.size()) return INFINITY;
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

inline Dense mul2(const Dense& a, const Dense& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
          a[2] * b[1] + a[3] * b[3]};
}

// Haar-distributed U(2): a uniform point (a, b) on the 3-sphere and an independent uniform phase.
inline core::Mat2 haar_2x2(std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  c a{normal(rng), normal(rng)}, b{normal(rng), normal(rng)};
  const double norm = std::sqrt(std::norm(a) + std::norm(b));
  a /= norm;
  b /= norm;
  const c ph = cis(angle(rng));
  return {ph * a, -ph * std::conj(b), ph * b, ph * std::conj(a)};
}

inline Dense as_dense(const core::Mat2& m) { return {m[0], m[1], m[2], m[3]}; }

}  // namespace orvek::transpiler::testref
