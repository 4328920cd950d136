#include "support/stack_guard.h"

#include <pthread.h>

#include <cstdint>
#include <limits>

namespace orvek {
namespace {

struct StackBounds {
  std::uintptr_t low = 0;  // lowest usable address; 0 when unknown
};

StackBounds read_bounds() {
  StackBounds b;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size != 0) {
    std::size_t guard = 0;
    pthread_attr_getguardsize(&attr, &guard);
    // glibc reports the guard page inside [addr, addr + size) for threads it created.
    b.low = reinterpret_cast<std::uintptr_t>(addr) + guard;
  }
  pthread_attr_destroy(&attr);
  return b;
}

const StackBounds& bounds() {
  thread_local const StackBounds b = read_bounds();
  return b;
}

}  // namespace

// The frame address is taken inside a non-inlined function so that it lies at or below the
// caller's frame: the measurement errs on the safe side.
__attribute__((noinline)) std::size_t stack_remaining() {
  const std::uintptr_t low = bounds().low;
  if (low == 0) return std::numeric_limits<std::size_t>::max();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > low ? static_cast<std::size_t>(here - low) : 0;
}

bool stack_has_room(std::size_t reserve) { return stack_remaining() > reserve; }

}  // namespace orvek
