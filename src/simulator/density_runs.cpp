#include "simulator/density_runs.h"

#include <algorithm>
#include <bit>

#include "core/bit_index.h"
#include "core/density_multi.h"
#include "support/cancel.h"

namespace orvek::sim {

namespace {

using u64 = std::uint64_t;
using c64 = std::complex<double>;

// Operand mask of a gate the density kernels accept on n qubits; 0 for anything else (other
// instructions, short target lists, repeated or out-of-range operands).
u64 accepted_gate(const Instruction& ins, u64 n) {
  const auto* g = ins.get_if<ApplyGate>();
  if (g == nullptr) return 0;
  const auto arity = static_cast<std::size_t>(g->gate.arity());
  if (g->targets.size() < arity) return 0;
  u64 mask = 0;
  for (std::size_t i = 0; i < arity; ++i) {
    const u64 q = g->targets[i];
    if (q >= n || q >= 64 || (mask & (u64{1} << q))) return 0;
    mask |= u64{1} << q;
  }
  return mask;
}

// Estimated work of one pass, in complex products per element of rho, plus the cost of streaming
// rho through once.
constexpr double kPassCost = 2.0;

double gate_cost(const Gate& gate) {
  if (gate.arity() == 1) return kPassCost + 4.0;
  if (gate.controlled_matrix()) return kPassCost + 2.0;
  if (gate.matrix_4x4()) return kPassCost + 8.0;
  if (gate.kind == GateKind::Toffoli) return kPassCost + 1.0;
  return kPassCost;  // Fredkin: a permutation
}

double fused_cost(u64 k) { return kPassCost + 2.0 * static_cast<double>(u64{1} << k); }

class Planner {
 public:
  Planner(std::span<const Instruction> list, const DensityRunOptions& o)
      : list_(list), max_qubits_(std::clamp<u64>(o.max_qubits, 1, core::kMaxDensityMultiQubits)),
        min_gates_(o.min_gates) {}

  std::vector<DensityStep> steps;

  void gate(std::size_t i, u64 mask) {
    if (std::popcount(run_mask_ | mask) > static_cast<int>(max_qubits_)) flush();
    run_.push_back(i);
    run_mask_ |= mask;
  }

  void single(std::size_t i) {
    flush();
    steps.push_back(DensityStep{{i}, false, {}, {}});
  }

  void flush() {
    if (run_.empty()) return;
    const u64 k = static_cast<u64>(std::popcount(run_mask_));
    double cost = 0.0;
    for (std::size_t i : run_) cost += gate_cost(list_[i].get_if<ApplyGate>()->gate);
    if (run_.size() >= min_gates_ && cost >= 2.0 * fused_cost(k)) {
      DensityStep s{run_, true, {}, {}};
      for (u64 q = 0; q < 64; ++q)
        if (run_mask_ & (u64{1} << q)) s.qubits.push_back(q);
      s.matrix = fused_run_matrix(list_, s);
      steps.push_back(std::move(s));
    } else {
      for (std::size_t i : run_) steps.push_back(DensityStep{{i}, false, {}, {}});
    }
    run_.clear();
    run_mask_ = 0;
  }

 private:
  std::span<const Instruction> list_;
  u64 max_qubits_, min_gates_;
  std::vector<std::size_t> run_;
  u64 run_mask_ = 0;
};

// y = G x on the low k bits of a column-major d x d buffer (index = row + d * column), for a gate
// whose operands sit at the local positions `pos` (operand j = matrix index bit j).
void apply_local(std::vector<c64>& buf, u64 k, std::span<const c64> g, std::span<const u64> pos) {
  const u64 a = pos.size();
  const u64 ga = u64{1} << a;
  std::vector<u64> off(ga, 0);
  for (u64 c = 0; c < ga; ++c)
    for (u64 j = 0; j < a; ++j)
      if (c & (u64{1} << j)) off[c] |= u64{1} << pos[j];
  std::vector<u64> sorted(pos.begin(), pos.end());
  std::sort(sorted.begin(), sorted.end());
  c64 x[8];
  const u64 groups = (u64{1} << (2 * k)) >> a;
  for (u64 t = 0; t < groups; ++t) {
    const u64 base = core::insert_zero_bits(t, sorted);
    for (u64 c = 0; c < ga; ++c) x[c] = buf[base + off[c]];
    for (u64 r = 0; r < ga; ++r) {
      c64 y = g[r * ga] * x[0];
      for (u64 c = 1; c < ga; ++c) y += g[r * ga + c] * x[c];
      buf[base + off[r]] = y;
    }
  }
}

}  // namespace

std::vector<DensityStep> plan_density_runs(std::span<const Instruction> list, std::uint64_t num_qubits,
                                           const DensityRunOptions& options) {
  Planner planner(list, options);
  bool refused = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const bool is_gate = list[i].is<ApplyGate>();
    const u64 mask = is_gate && !refused ? accepted_gate(list[i], num_qubits) : 0;
    // A gate the kernels refuse aborts when applied: it and everything after it go one at a time,
    // so the failure comes with the kernel's own message after the same earlier work.
    if (is_gate && mask == 0) refused = true;
    if (mask == 0) {
      planner.single(i);
    } else {
      planner.gate(i, mask);
    }
  }
  planner.flush();
  return std::move(planner.steps);
}

std::vector<std::complex<double>> fused_run_matrix(std::span<const Instruction> list, const DensityStep& step) {
  const u64 k = step.qubits.size();
  const u64 d = u64{1} << k;
  std::vector<c64> buf(d * d, c64{});
  for (u64 i = 0; i < d; ++i) buf[i + d * i] = c64{1.0};
  std::vector<u64> pos;
  for (std::size_t i : step.instructions) {
    const ApplyGate& g = *list[i].get_if<ApplyGate>();
    const auto arity = static_cast<std::size_t>(g.gate.arity());
    pos.clear();
    for (std::size_t j = 0; j < arity; ++j) {
      const auto it = std::lower_bound(step.qubits.begin(), step.qubits.end(), g.targets[j]);
      pos.push_back(static_cast<u64>(it - step.qubits.begin()));
    }
    if (arity == 1) {
      const core::Mat2 m = g.gate.matrix_2x2();
      apply_local(buf, k, m, pos);
    } else {
      const std::vector<c64> m = g.gate.dense_matrix();
      apply_local(buf, k, m, pos);
    }
  }
  std::vector<c64> u(d * d);
  for (u64 r = 0; r < d; ++r)
    for (u64 c = 0; c < d; ++c) u[r * d + c] = buf[r + d * c];
  return u;
}

template <class F>
void execute_density_plan(core::DensityMatrix<F>& rho, std::span<const Instruction> list,
                          std::span<const DensityStep> plan, const std::function<void(const Instruction&)>& one) {
  for (const DensityStep& step : plan) {
    throw_if_cancelled();
    if (!step.fused) {
      one(list[step.instructions[0]]);
      continue;
    }
    const std::vector<c64>& m = step.matrix;
    std::vector<std::complex<F>> u(m.size());
    for (std::size_t t = 0; t < m.size(); ++t)
      u[t] = std::complex<F>(static_cast<F>(m[t].real()), static_cast<F>(m[t].imag()));
    core::apply_unitary_multi_density<F>(rho, u, step.qubits);
  }
}

template void execute_density_plan<float>(core::DensityMatrix<float>&, std::span<const Instruction>,
                                          std::span<const DensityStep>,
                                          const std::function<void(const Instruction&)>&);
template void execute_density_plan<double>(core::DensityMatrix<double>&, std::span<const Instruction>,
                                           std::span<const DensityStep>,
                                           const std::function<void(const Instruction&)>&);

}  // namespace orvek::sim
