#pragma once
// Index arithmetic of the kernels. A kernel on qubit positions p_1 < ... < p_k visits groups
// g in [0, N >> k); the group's lowest amplitude index is g with a zero bit inserted at each
// position, lowest first.
//
// The AVX2 / AVX-512 translation units keep their own copies: code they share with the baseline
// build through an inline header could be emitted with their instruction set and picked by the
// linker for every caller (see operations_avx2.cpp).
#include <cstdint>

namespace orvek::core {

// k with a zero bit inserted at position q (the bits from q upward move up by one).
constexpr std::uint64_t insert_zero_bit(std::uint64_t k, std::uint64_t q) {
  const std::uint64_t low = (std::uint64_t{1} << q) - 1;
  return ((k & ~low) << 1) | (k & low);
}

// g with a zero bit inserted at each position of `sorted` (ascending).
template <class Positions>
constexpr std::uint64_t insert_zero_bits(std::uint64_t g, const Positions& sorted) {
  for (std::uint64_t p : sorted) g = insert_zero_bit(g, p);
  return g;
}

}  // namespace orvek::core
