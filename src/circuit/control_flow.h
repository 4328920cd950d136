#pragma once
// The execution meaning of control flow, shared by every method that runs dynamic circuits: the
// classical register of one shot, its key, the nesting bound and the walk through the chosen
// bodies (`run_control_flow`).
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "circuit/circuit.h"
#include "support/error.h"
#include "support/stack_guard.h"

namespace orvek::circuit {

inline constexpr const char* kNestedTooDeeply = "control flow nested too deeply (out of stack space)";

// Classical register of one shot: one byte (0 or 1) per cbit.
using Register = std::vector<std::uint8_t>;

// Aborts ("control-flow 중첩 깊이가 한계 64 를 초과") when control flow nests deeper than
// kMaxNestingDepth. The builders never produce such a circuit, but a hand-built one could, and
// every dynamic run recurses once per level.
void check_nesting_depth(const Circuit& circuit);

// Key of a classical register: num_cbits characters, cbit num_cbits-1 first, cbit 0 last.
std::string register_text(const Register& reg);

// What run_control_flow does on a thread whose stack cannot take another nesting level.
struct AbortNestedTooDeeply {
  [[noreturn]] void operator()() const { abort_with(kNestedTooDeeply); }
};

namespace detail {

// The walk behind run_control_flow: `step(instruction)` runs one instruction of a chosen body and
// returns false to end the walk there (every enclosing body and loop included).
template <class Step>
void walk_control_flow(const Instruction& ins, const Register& reg, std::uint64_t num_cbits, Step& step) {
  auto holds = [&](const std::vector<std::uint64_t>& cbits, std::uint64_t value) {
    return pack_condition(cbits, reg.data(), num_cbits) == value;
  };
  auto run_list = [&](const InstructionList& list) {
    for (const auto& i : list) {
      if (!step(i)) return false;
    }
    return true;
  };
  if (const auto* c = ins.get_if<IfEq>()) {
    if (holds(c->cbit_indices, c->value) && c->body.get()) step(*c->body);
  } else if (const auto* c = ins.get_if<IfElse>()) {
    if (holds(c->cbit_indices, c->value)) {
      run_list(c->then_body);
    } else if (c->else_body) {
      run_list(*c->else_body);
    }
  } else if (const auto* c = ins.get_if<WhileLoop>()) {
    for (std::uint64_t i = 0; i < c->max_iters; ++i) {
      if (!holds(c->cbit_indices, c->value)) break;
      if (!run_list(c->body)) break;
    }
  } else if (const auto* c = ins.get_if<ForLoop>()) {
    for (std::uint64_t i = 0; i < c->iterations; ++i) {
      if (!run_list(c->body)) break;
    }
  } else if (const auto* c = ins.get_if<Switch>()) {
    const std::uint64_t packed = pack_condition(c->cbit_indices, reg.data(), num_cbits);
    const SwitchCase* chosen = nullptr;
    const SwitchCase* fallback = nullptr;
    for (const auto& k : c->cases) {
      if (!k.label) {
        fallback = &k;  // a later default replaces an earlier one
      } else if (*k.label == packed) {
        chosen = &k;
        break;
      }
    }
    if (!chosen) chosen = fallback;
    if (chosen) run_list(chosen->body);
  }
}

}  // namespace detail

// The execution meaning of a control-flow instruction, the one interpreter every method's
// dispatcher uses: evaluates its condition on `reg` (the first `num_cbits` bytes) and calls
// run(instruction) for every instruction of the chosen bodies, in order. `reg` is re-read at every
// evaluation, so measurements made by `run` steer later loop conditions. Not a control-flow
// instruction: nothing happens.
//
// `run` returns void, or a value that tests false on failure (such as std::expected<void, E>): the
// first failing call ends the instruction, every enclosing loop with it, and is returned; without
// a failure the result is a default-constructed (successful) value.
//
// Every dispatcher recurses through here once per nesting level (at most kMaxNestingDepth for
// circuits from the builders); on a thread whose stack cannot hold that, `too_deep()` is called
// (by default the run aborts with kNestedTooDeeply) instead of overflowing; it must not return.
template <class Run, class TooDeep = AbortNestedTooDeeply>
auto run_control_flow(const Instruction& ins, const Register& reg, std::uint64_t num_cbits, Run&& run,
                      TooDeep&& too_deep = {}) -> std::invoke_result_t<Run&, const Instruction&> {
  using Result = std::invoke_result_t<Run&, const Instruction&>;
  if (ins.is_control_flow() && !stack_has_room()) too_deep();
  if constexpr (std::is_void_v<Result>) {
    auto step = [&](const Instruction& i) {
      run(i);
      return true;
    };
    detail::walk_control_flow(ins, reg, num_cbits, step);
  } else {
    Result failure{};
    auto step = [&](const Instruction& i) {
      Result r = run(i);
      if (r) return true;
      failure = std::move(r);
      return false;
    };
    detail::walk_control_flow(ins, reg, num_cbits, step);
    return failure;
  }
}

}  // namespace orvek::circuit
