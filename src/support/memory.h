#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvek {

// Throws std::bad_alloc when `bytes` exceeds all memory and swap together. Such a block can never
// be filled; refusing it up front keeps a system that overcommits from handing out the address
// range and then killing the process while the zeros are written.
void ensure_allocatable(std::uint64_t bytes);

// Physical memory of the machine in bytes (RAM, not swap); 0 when it cannot be read.
std::uint64_t physical_memory_bytes();

// A size refused before allocating, with a text naming it. Memory exhaustion like std::bad_alloc
// (MemoryError in Python, whose message carries the text); derived from std::length_error, the
// standard library's own "too large to allocate" error, so the text reaches the caller.
class SizeRefused : public std::length_error {
 public:
  explicit SizeRefused(const std::string& what) : std::length_error(what) {}
};

}  // namespace orvek
