#include "transpiler/basis.h"

#include <fmt/format.h>

#include "support/error.h"
#include "transpiler/decompose.h"

namespace orvek::transpiler {

using core::GateKind;
using circuit::ApplyGate;
using circuit::ApplyUnitary;
using circuit::Circuit;

namespace {

constexpr double kHalfPi = 1.5707963267948966;

Circuit empty_like(const Circuit& source) {
  Circuit out(source.num_qubits);
  out.num_cbits = source.num_cbits;
  out.global_phase = source.global_phase;
  return out;
}

TranspileError unsupported(const core::Gate& gate) {
  return TranspileError{fmt::format(
      "{} 는 CX-basis 직접 분해가 미구현입니다. Python `circuit.unitary(gate.to_matrix(), qubits, decompose=\"cx\")` "
      "(KAK 합성) 을 사용하세요.",
      gate.text())};
}

// Appends the exact CX-basis sequence of a multi-qubit gate, or reports that there is none.
std::expected<void, TranspileError> append_cx_sequence(Circuit& out, const ApplyGate& g) {
  const auto& q = g.targets;
  if (q.size() < static_cast<std::size_t>(g.gate.arity())) {
    abort_fmt("transpile: {} 의 operand 수 {} 가 arity {} 보다 작음", g.gate.text(), q.size(), g.gate.arity());
  }
  const double th = g.gate.params[0];
  const double half = th * 0.5;
  const double neg_half = th * -0.5;
  switch (g.gate.kind) {
    case GateKind::CNOT:
      out.cx(q[0], q[1]);
      break;
    case GateKind::CZ:
      out.h(q[1]).cx(q[0], q[1]).h(q[1]);
      break;
    case GateKind::CY:
      out.sdg(q[1]).cx(q[0], q[1]).s(q[1]);
      break;
    case GateKind::CH:
      out.s(q[1]).h(q[1]).t(q[1]).cx(q[0], q[1]).tdg(q[1]).h(q[1]).sdg(q[1]);
      break;
    case GateKind::CRx:
      out.h(q[1]).rz(half, q[1]).cx(q[0], q[1]).rz(neg_half, q[1]).cx(q[0], q[1]).h(q[1]);
      break;
    case GateKind::CRy:
      out.ry(half, q[1]).cx(q[0], q[1]).ry(neg_half, q[1]).cx(q[0], q[1]);
      break;
    case GateKind::CRz:
      out.rz(half, q[1]).cx(q[0], q[1]).rz(neg_half, q[1]).cx(q[0], q[1]);
      break;
    case GateKind::CP:
      out.p(half, q[0]).cx(q[0], q[1]).p(neg_half, q[1]).cx(q[0], q[1]).p(half, q[1]);
      break;
    case GateKind::SWAP:
      out.cx(q[0], q[1]).cx(q[1], q[0]).cx(q[0], q[1]);
      break;
    case GateKind::ISwap:
      out.s(q[0]).s(q[1]).h(q[0]).cx(q[0], q[1]).cx(q[1], q[0]).h(q[1]);
      break;
    case GateKind::Rxx:
      out.h(q[0]).h(q[1]).cx(q[0], q[1]).rz(th, q[1]).cx(q[0], q[1]).h(q[0]).h(q[1]);
      break;
    case GateKind::Ryy:
      out.rx(kHalfPi, q[0]).rx(kHalfPi, q[1]).cx(q[0], q[1]).rz(th, q[1]).cx(q[0], q[1]);
      out.rx(-kHalfPi, q[0]).rx(-kHalfPi, q[1]);
      break;
    case GateKind::Rzz:
      out.cx(q[0], q[1]).rz(th, q[1]).cx(q[0], q[1]);
      break;
    case GateKind::Dcx:
      out.cx(q[0], q[1]).cx(q[1], q[0]);
      break;
    case GateKind::Rzx:
      out.h(q[1]).cx(q[0], q[1]).rz(th, q[1]).cx(q[0], q[1]).h(q[1]);
      break;
    case GateKind::Toffoli:
      toffoli(out, q[0], q[1], q[2]);
      break;
    case GateKind::Fredkin:
      out.cx(q[2], q[1]);
      toffoli(out, q[0], q[1], q[2]);
      out.cx(q[2], q[1]);
      break;
    case GateKind::CU3:
    case GateKind::CU:
    case GateKind::Ecr:
    case GateKind::XxPlusYy:
    case GateKind::XxMinusYy:
      return std::unexpected(unsupported(g.gate));
    default:
      abort_fmt("transpile: {} 는 다중 큐비트 게이트가 아님", g.gate.text());
  }
  return {};
}

}  // namespace

std::string TranspileError::display() const { return fmt::format("CX-basis transpile 실패: {}", message); }

void toffoli(Circuit& c, std::uint64_t c1, std::uint64_t c2, std::uint64_t t) {
  c.h(t).cx(c2, t).tdg(t).cx(c1, t).t(t).cx(c2, t).tdg(t).cx(c1, t);
  c.t(c2).t(t).h(t).cx(c1, c2).t(c1).tdg(c2).cx(c1, c2);
}

std::expected<Circuit, TranspileError> transpile_to_cx_basis(const Circuit& circuit) {
  Circuit out = empty_like(circuit);
  out.instructions.reserve(circuit.instructions.size());
  for (const circuit::Instruction& ins : circuit.instructions) {
    const ApplyGate* g = ins.get_if<ApplyGate>();
    if (g == nullptr) {
      out.instructions.push_back(ins);  // deep copy; bodies are not looked into
    } else if (g->gate.arity() == 1) {
      out.add_gate(g->gate, g->targets);
    } else if (auto ok = append_cx_sequence(out, *g); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return out;
}

std::expected<Circuit, TranspileError> transpile_to_ibm_basis(const Circuit& circuit) {
  auto mid = transpile_to_cx_basis(circuit);
  if (!mid) return std::unexpected(std::move(mid.error()));
  Circuit out = empty_like(*mid);
  out.instructions.reserve(mid->instructions.size() * 4);
  for (circuit::Instruction& ins : mid->instructions) {
    if (const ApplyGate* g = ins.get_if<ApplyGate>(); g != nullptr && g->targets.size() == 1) {
      rebase_1q_zsx(out, g->gate.matrix_2x2(), g->targets[0]);
    } else if (const ApplyUnitary* u = ins.get_if<ApplyUnitary>(); u != nullptr && u->targets.size() == 1) {
      rebase_1q_zsx(out, core::Mat2{u->matrix[0], u->matrix[1], u->matrix[2], u->matrix[3]}, u->targets[0]);
    } else {
      out.instructions.push_back(std::move(ins));  // the intermediate circuit is ours to consume
    }
  }
  return out;
}

bool is_cx_basis(const circuit::Circuit& circuit) {
  for (const auto& ins : circuit.instructions) {
    const auto* g = ins.get_if<circuit::ApplyGate>();
    if (g != nullptr && g->gate.arity() >= 2 && g->gate.kind != core::GateKind::CNOT) return false;
  }
  return true;
}

bool is_zsx_basis(const circuit::Circuit& circuit) {
  using core::GateKind;
  for (const auto& ins : circuit.instructions) {
    const auto* g = ins.get_if<circuit::ApplyGate>();
    if (g == nullptr) continue;
    const GateKind k = g->gate.kind;
    const bool ok = g->gate.arity() == 1
                        ? (k == GateKind::X || k == GateKind::Sx || k == GateKind::Rz || k == GateKind::Id)
                        : k == GateKind::CNOT;
    if (!ok) return false;
  }
  return true;
}

}  // namespace orvek::transpiler
