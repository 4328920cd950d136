#pragma once
// Reading OpenQASM text in the lowering suites: the circuit of a text that must lower, or the
// displayed error of one that must not ("ok" when it lowered).
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "circuit/circuit.h"
#include "qasm/lowering.h"

namespace orvek::qasm::testing {

inline circuit::Circuit lower_ok(const std::string& src) {
  auto c = parse_qasm(src);
  EXPECT_TRUE(c) << src << "\n" << (c ? "" : c.error().display());
  return c ? std::move(*c) : circuit::Circuit{};
}

inline std::string lower_error(const std::string& src) {
  auto c = parse_qasm(src);
  return c ? "ok" : c.error().display();
}

}  // namespace orvek::qasm::testing
