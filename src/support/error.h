#pragma once
// Failure levels shared by every subsystem:
//  - a broken invariant throws `Abort` with the message text (never caught in the core);
//  - errors a caller can provoke are returned as values (std::expected<T, SomeError>);
//  - memory exhaustion throws std::bad_alloc.
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvek {

class Abort : public std::runtime_error {
 public:
  explicit Abort(std::string message) : std::runtime_error(std::move(message)) {}
};

[[noreturn]] inline void abort_with(std::string message) { throw Abort(std::move(message)); }

template <class... Args>
[[noreturn]] void abort_fmt(fmt::format_string<Args...> f, Args&&... args) {
  throw Abort(fmt::format(f, std::forward<Args>(args)...));
}

// A failed equality check: "assertion `left == right` failed: X" followed by the two values.
[[noreturn]] inline void fail_eq(std::string_view what, std::string_view left, std::string_view right) {
  throw Abort(fmt::format("assertion `left == right` failed: {}\n  left: {}\n right: {}", what, left, right));
}

template <class L, class R>
void check_eq(const L& left, const R& right, std::string_view what) {
  if (!(left == right)) fail_eq(what, fmt::format("{}", left), fmt::format("{}", right));
}

}  // namespace orvek
