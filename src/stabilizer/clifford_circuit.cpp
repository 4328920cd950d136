#include "stabilizer/clifford_circuit.h"

#include <fmt/format.h>

#include "stabilizer/angles.h"
#include "support/numbers.h"

namespace orvek::stabilizer {

namespace {

using core::GateKind;
using Ops = std::vector<CliffordOp>;
using Result = std::expected<Ops, std::string>;

constexpr const char* kUnsupportedInstruction =
    "stabilizer 백엔드는 Clifford 게이트만 지원합니다 (noise / mid-circuit measure / reset / control-flow / 임의 "
    "unitary 미지원): {}";

Ops one(CliffordCode c, std::uint64_t q) { return {CliffordOp::one(c, q)}; }

}  // namespace

Result clifford_ops_of_gate(const core::Gate& gate, const circuit::QubitList& qs) {
  const double theta = gate.params[0];
  switch (gate.kind) {
    case GateKind::H: return one(CliffordCode::H, qs[0]);
    case GateKind::X: return one(CliffordCode::X, qs[0]);
    case GateKind::Y: return one(CliffordCode::Y, qs[0]);
    case GateKind::Z: return one(CliffordCode::Z, qs[0]);
    case GateKind::S: return one(CliffordCode::S, qs[0]);
    case GateKind::Sdg: return one(CliffordCode::Sdg, qs[0]);
    case GateKind::Sx: return one(CliffordCode::Sx, qs[0]);
    case GateKind::Sxdg: return one(CliffordCode::Sxdg, qs[0]);
    case GateKind::Id: return Ops{};
    case GateKind::Rx: {
      const auto m = angle_multiple(theta, 4);
      if (!m) return std::unexpected(fmt::format("Rx({}) 은 π/2 의 배수 각도만 Clifford 입니다", plain_number(theta)));
      static constexpr CliffordCode kRx[4] = {CliffordCode::X, CliffordCode::Sx, CliffordCode::X, CliffordCode::Sxdg};
      return *m == 0 ? Ops{} : one(kRx[*m], qs[0]);
    }
    case GateKind::Ry: {
      const auto m = angle_multiple(theta, 4);
      if (!m) return std::unexpected(fmt::format("Ry({}) 은 0 또는 π 만 Clifford 로 지원합니다", plain_number(theta)));
      if (*m % 2 == 1) {
        return std::unexpected(fmt::format("Ry({}) (±π/2) 는 stabilizer 백엔드에서 미지원입니다", plain_number(theta)));
      }
      return *m == 0 ? Ops{} : one(CliffordCode::Y, qs[0]);
    }
    case GateKind::Rz:
    case GateKind::P: {
      const auto m = angle_multiple(theta, 4);
      if (!m) return std::unexpected(fmt::format("Rz/P({}) 은 π/2 의 배수 각도만 Clifford 입니다", plain_number(theta)));
      static constexpr CliffordCode kRz[4] = {CliffordCode::Z, CliffordCode::S, CliffordCode::Z, CliffordCode::Sdg};
      return *m == 0 ? Ops{} : one(kRz[*m], qs[0]);
    }
    case GateKind::CNOT: return Ops{CliffordOp::two(CliffordCode::Cnot, qs[0], qs[1])};
    case GateKind::CZ: return Ops{CliffordOp::two(CliffordCode::Cz, qs[0], qs[1])};
    case GateKind::CY: return Ops{CliffordOp::two(CliffordCode::Cy, qs[0], qs[1])};
    case GateKind::SWAP: return Ops{CliffordOp::two(CliffordCode::Swap, qs[0], qs[1])};
    case GateKind::ISwap: return Ops{CliffordOp::two(CliffordCode::Iswap, qs[0], qs[1])};
    case GateKind::Dcx: return Ops{CliffordOp::two(CliffordCode::Dcx, qs[0], qs[1])};
    case GateKind::Rzz: {
      const auto m = angle_multiple(theta, 4);
      if (!m || *m % 2 == 1) {
        return std::unexpected(fmt::format("Rzz({}) 은 π 의 배수만 Clifford 로 지원합니다", plain_number(theta)));
      }
      if (*m == 0) return Ops{};
      return Ops{CliffordOp::one(CliffordCode::Z, qs[0]), CliffordOp::one(CliffordCode::Z, qs[1])};
    }
    default:
      return std::unexpected(
          fmt::format("비-Clifford 게이트 {} — stabilizer 백엔드 미지원 (T/Tdg/일반 회전 등)", gate.text()));
  }
}

Result clifford_ops_of_circuit(const circuit::Circuit& circuit) {
  Ops ops;
  const circuit::Instruction* first_measure = nullptr;
  for (const auto& ins : circuit.instructions) {
    if (ins.is<circuit::Measure>() || ins.is<circuit::MeasureAll>()) {
      if (first_measure == nullptr) first_measure = &ins;
      continue;
    }
    if (first_measure != nullptr) return std::unexpected(fmt::format(kUnsupportedInstruction, first_measure->text()));
    const auto* g = ins.get_if<circuit::ApplyGate>();
    if (g == nullptr) return std::unexpected(fmt::format(kUnsupportedInstruction, ins.text()));
    auto gate_ops = clifford_ops_of_gate(g->gate, g->targets);
    if (!gate_ops) return std::unexpected(std::move(gate_ops.error()));
    ops.insert(ops.end(), gate_ops->begin(), gate_ops->end());
  }
  return ops;
}

}  // namespace orvek::stabilizer
