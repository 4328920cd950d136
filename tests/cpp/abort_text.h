#pragma once
// The message of the orvek::Abort that a call throws, for tests that pin abort texts.
#include <string>

#include "support/error.h"

namespace orvek::test_support {

// Returned when the call finished without throwing.
inline constexpr const char* kNoAbort = "<no abort>";

template <class Fn>
std::string abort_text(Fn&& f) {
  try {
    f();
  } catch (const Abort& e) {
    return e.what();
  }
  return kNoAbort;
}

}  // namespace orvek::test_support
