/*
 * Refuses circuits nested too deeply to run and renders one shot's register as text.
 */
#include "circuit/control_flow.h"

namespace orvek::circuit {

void check_nesting_depth(const Circuit& circuit) {
  if (nests_deeper_than(circuit.instructions, kMaxNestingDepth)) {
    abort_fmt("control-flow 중첩 깊이가 한계 {} 를 초과", kMaxNestingDepth);
  }
}

std::string register_text(const Register& reg) {
  std::string key(reg.size(), '0');
  for (std::size_t j = 0; j < reg.size(); ++j) {
    // Reads the register backwards: reg {1, 0, 0} gives "001".
    if (reg[reg.size() - 1 - j]) key[j] = '1';
  }
  return key;
}

}  // namespace orvek::circuit
