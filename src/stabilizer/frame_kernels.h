#pragma once
// The frame operations of one batch of shots: `words` words per row, `shots` valid shots.
// x and z hold num_qubits rows each and reg num_cbits rows (row stride `words`); all are
// overwritten. The word loops are compiled for AVX2 and AVX-512 as well and chosen at run time;
// they are integer operations, so every variant gives the same bits.
#include <cstdint>

#include "stabilizer/frame_program.h"
#include "support/rng.h"

namespace orvek::stabilizer {

void run_frame_batch(const FrameProgram& program, std::uint64_t words, std::uint64_t shots, Rng& rng,
                     std::uint64_t* x, std::uint64_t* z, std::uint64_t* reg);

}  // namespace orvek::stabilizer
