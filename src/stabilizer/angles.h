#pragma once
// Recognising angles that are whole multiples of π/2 or π/4.
#include <cstdint>
#include <optional>

namespace orvek::stabilizer {

// Tolerance on θ/(π/2) (or θ/(π/4)) around the nearest integer.
inline constexpr double kAngleTolerance = 1e-9;

// m in 0..divisions-1 when θ/(2π/divisions) lies within kAngleTolerance of an integer K, m = K
// reduced modulo `divisions`; nothing otherwise. A non-finite θ, or one so large that the
// quotient's spacing exceeds the tolerance (every double from 2^52 up is an integer), is not a
// multiple.
std::optional<int> angle_multiple(double theta, int divisions);

}  // namespace orvek::stabilizer
