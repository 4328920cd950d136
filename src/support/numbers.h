#pragma once
// Number and text renderings used inside messages and text forms.
#include <string>
#include <string_view>

namespace orvek {

// Shortest decimal that reads back to the same double, never an exponent: "1", "-0.5", "NaN", "inf".
std::string plain_number(double x);
// As plain_number, but integral values keep ".0" and magnitudes below 1e-4 or from 1e16 up use the
// shortest mantissa with an exponent: "1.0", "1e-7", "1.5e16".
std::string debug_number(double x);
// Mantissa with exactly three decimals and an exponent without "+": "1.500e-3", "3.000e0", "NaN".
std::string exp3(double x);
// Double-quoted with backslash escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view text);

}  // namespace orvek
