#include "support/stack_guard.h"

#include <pthread.h>

#include <cstdint>
#include <limits>

namespace orvek {
namespace {

struct StackBounds {
  std::uintptr_t low = 0;   // lowest usable address; 0 when unknown
  std::uintptr_t high = 0;  // one past the highest address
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
    b.high = reinterpret_cast<std::uintptr_t>(addr) + size;
  }
  pthread_attr_destroy(&attr);
  return b;
}

// A frame this far below the usable low end is not on the thread's stack (an overflow would have
// hit the guard page long before).
constexpr std::uintptr_t kForeignStackSlack = 1 << 20;

const StackBounds& bounds() {
  thread_local const StackBounds b = read_bounds();
  return b;
}

}  // namespace

// The frame address is taken inside a non-inlined function so that it lies at or below the
// caller's frame: the measurement errs on the safe side. A frame outside the thread's stack
// (code running on a stack of its own: a coroutine, a fiber, a signal stack) has bounds this
// guard cannot know, so it reports them as unknown rather than as exhausted.
__attribute__((noinline)) std::size_t stack_remaining() {
  const StackBounds& b = bounds();
  if (b.low == 0) return std::numeric_limits<std::size_t>::max();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here >= b.high || here + kForeignStackSlack < b.low) return std::numeric_limits<std::size_t>::max();
  return here > b.low ? static_cast<std::size_t>(here - b.low) : 0;
}

bool stack_has_room(std::size_t reserve) { return stack_remaining() > reserve; }

}  // namespace orvek
