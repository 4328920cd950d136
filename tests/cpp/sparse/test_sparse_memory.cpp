// The sparse backend's memory bound: the bytes its tables may need at the limit, and the refusal
// of a limit that could not fit in the machine's memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "sparse/sparse_state.h"
#include "support/memory.h"

namespace orvek::sparse {
namespace {

TEST(SparseMemory, TableBytesAtTheLimit) {
  // Old table max entries, new table up to 2·max, 33 bytes a slot at a 7/8 fill.
  const std::uint64_t m = std::uint64_t{1} << 24;
  EXPECT_EQ(table_bytes_at_limit(40, m), (m + 2 * m) * 33 * 8 / 7);
  // A register of 3 qubits never holds more than 8 entries, whatever the limit.
  EXPECT_EQ(table_bytes_at_limit(3, std::uint64_t{1} << 40), (8 + 8) * 33 * 8 / 7);
  EXPECT_EQ(table_bytes_at_limit(0, 5), (1 + 1) * 33 * 8 / 7);
  // Saturates instead of wrapping.
  EXPECT_EQ(table_bytes_at_limit(128, std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(table_bytes_at_limit(100, std::uint64_t{1} << 62), std::numeric_limits<std::uint64_t>::max());
}

TEST(SparseMemory, ALimitBeyondPhysicalMemoryIsRefused) {
  const std::uint64_t memory = physical_memory_bytes();
  ASSERT_GT(memory, 0u);
  try {
    ensure_limit_fits_memory(40, std::uint64_t{1} << 40);
    FAIL() << "not refused";
  } catch (const SizeRefused& e) {
    EXPECT_NE(std::string(e.what()).find("sparse_max_entries=1099511627776"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(ensure_limit_fits_memory(10, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_NO_THROW(ensure_limit_fits_memory(40, 1024));
}

}  // namespace
}  // namespace orvek::sparse
