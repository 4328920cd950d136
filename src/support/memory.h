#pragma once
#include <cstdint>

namespace orvek {

// Throws std::bad_alloc when `bytes` exceeds all memory and swap together. Such a block can never
// be filled; refusing it up front keeps a system that overcommits from handing out the address
// range and then killing the process while the zeros are written.
void ensure_allocatable(std::uint64_t bytes);

}  // namespace orvek
