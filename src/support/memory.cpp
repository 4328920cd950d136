#include "support/memory.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <new>

namespace orvek {

void ensure_allocatable(std::uint64_t bytes) {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return;
  const unsigned __int128 total =
      (static_cast<unsigned __int128>(info.totalram) + info.totalswap) * (info.mem_unit ? info.mem_unit : 1);
  if (bytes > total) throw std::bad_alloc();
}

std::uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

}  // namespace orvek
