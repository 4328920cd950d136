#pragma once
// Size arithmetic that cannot wrap. A count or byte size whose exact value does not fit in 64 bits
// is a block no machine can hold, so it is treated as memory exhaustion: the helpers throw
// std::bad_alloc (MemoryError in Python) instead of returning a wrapped, small value that a
// later allocation would happily accept and the code after it would overrun.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace orvek {

// a · b, or std::bad_alloc when the exact product exceeds 64 bits.
inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw std::bad_alloc();
  return r;
}
template <class... Rest>
inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t c, Rest... rest) {
  return checked_mul(checked_mul(a, b), c, static_cast<std::uint64_t>(rest)...);
}

// a + b, or std::bad_alloc when the exact sum exceeds 64 bits.
inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) throw std::bad_alloc();
  return r;
}

// 2^k, or std::bad_alloc for k >= 64 (a dimension of 2^64 entries or more).
inline std::uint64_t checked_pow2(std::uint64_t k) {
  if (k >= 64) throw std::bad_alloc();
  return std::uint64_t{1} << k;
}

// Bytes of `count` objects of type T.
template <class T>
inline std::uint64_t checked_bytes(std::uint64_t count) {
  return checked_mul(count, sizeof(T));
}

// 64-bit words holding `bits` bits, at least one; never wraps (⌈bits/64⌉ computed without the
// +63 that overflows near 2^64).
inline std::uint64_t words_for(std::uint64_t bits) {
  const std::uint64_t w = bits / 64 + (bits % 64 != 0 ? 1 : 0);
  return w == 0 ? 1 : w;
}

// A count as std::size_t (equal on the 64-bit targets this builds for; refused otherwise).
inline std::size_t checked_size(std::uint64_t n) {
  if (n > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  return static_cast<std::size_t>(n);
}

}  // namespace orvek
