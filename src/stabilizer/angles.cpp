#include "stabilizer/angles.h"

#include <cmath>
#include <numbers>

namespace orvek::stabilizer {

std::optional<int> angle_multiple(double theta, int divisions) {
  const double k = theta / (2.0 * std::numbers::pi / divisions);
  // From 2^52 up neighbouring doubles are at least 1 apart, so "within 1e-9 of an integer" says
  // nothing about the angle; such angles (and NaN, ±inf) are refused before any conversion.
  if (!std::isfinite(k) || std::fabs(k) >= 4503599627370496.0) return std::nullopt;
  const double nearest = std::nearbyint(k);
  if (!(std::fabs(k - nearest) <= kAngleTolerance)) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(nearest);
  return static_cast<int>(((whole % divisions) + divisions) % divisions);
}

}  // namespace orvek::stabilizer
