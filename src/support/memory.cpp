#include "support/memory.h"

#include <sys/sysinfo.h>

#include <new>

namespace orvek {

void ensure_allocatable(std::uint64_t bytes) {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return;
  const unsigned __int128 total =
      (static_cast<unsigned __int128>(info.totalram) + info.totalswap) * (info.mem_unit ? info.mem_unit : 1);
  if (bytes > total) throw std::bad_alloc();
}

}  // namespace orvek
