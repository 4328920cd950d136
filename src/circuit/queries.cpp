/*
 * Answers yes-or-no questions about a circuit by scanning its instructions up to the first match.
 * The noise scans stay at the top level, while the measurement scan descends into control-flow
 * bodies through a recursive helper.
 */
#include "circuit/queries.h"

#include <algorithm>

namespace orvek::circuit {
namespace {

bool measures(const Instruction& ins) {
  if (ins.is<Measure>() || ins.is<MeasureAll>()) return true;
  bool found = false;
  auto in_list = [&](const InstructionList& l) {
    // Once found is true, the short-circuit skips descending into the remaining instructions.
    for (const auto& i : l) found = found || measures(i);
  };
  if (const auto* c = ins.get_if<IfEq>()) {
    // An empty Box holds a null pointer, so it must be tested before dereferencing.
    if (c->body.get()) found = measures(*c->body);
  } else if (const auto* c = ins.get_if<IfElse>()) {
    in_list(c->then_body);
    if (c->else_body) in_list(*c->else_body);
  } else if (const auto* c = ins.get_if<WhileLoop>()) {
    in_list(c->body);
  } else if (const auto* c = ins.get_if<ForLoop>()) {
    // Conditions and counts are ignored: a Measure in a loop of 0 iterations still counts.
    in_list(c->body);
  } else if (const auto* c = ins.get_if<Switch>()) {
    for (const auto& k : c->cases) in_list(k.body);
  }
  return found;
}

}  // namespace

bool has_top_level_noise(const Circuit& circuit) {
  return std::any_of(circuit.instructions.begin(), circuit.instructions.end(),
                     [](const Instruction& ins) { return ins.is<ApplyNoise>() || ins.is<ApplyNoise2>(); });
}

bool has_top_level_noise2(const Circuit& circuit) {
  return std::any_of(circuit.instructions.begin(), circuit.instructions.end(),
                     [](const Instruction& ins) { return ins.is<ApplyNoise2>(); });
}

bool measures_anywhere(const Circuit& circuit) {
  return std::any_of(circuit.instructions.begin(), circuit.instructions.end(), measures);
}

bool trajectory_records(const Circuit& circuit, std::uint64_t shots) {
  return shots > 0 && measures_anywhere(circuit);
}

}  // namespace orvek::circuit
