#pragma once
// Unitarity test of 2x2 matrices: the gate to `append_unitary` for user-supplied matrices.
#include <cstdint>
#include <expected>
#include <string>

#include "core/gates.h"

namespace orvek::transpiler {

using core::c64;
using core::Mat2;

// One offending entry of M·M† (or of M itself when an element is not finite).
struct UnitarityError {
  std::uint64_t row = 0;
  std::uint64_t col = 0;
  c64 actual{};
  c64 expected{};
  double error = 0.0;
  double tol = 0.0;

  // "matrix is not unitary: (M·M†)[r,c] = a+bi (expected x+yi, |error|=…, tol=…)"
  std::string display() const;
};

// Success when every entry of M·M† lies within `tol` of the identity. A non-finite element of M
// is reported first, at its own position, before any product is formed.
std::expected<void, UnitarityError> is_unitary_2x2(const Mat2& m, double tol);

}  // namespace orvek::transpiler
