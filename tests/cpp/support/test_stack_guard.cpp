#include "support/stack_guard.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <ucontext.h>

#include <cstddef>
#include <limits>
#include <vector>

namespace {

// Recurses until the guard refuses, touching a buffer in every frame so the stack is really used.
int descend(int depth) {
  if (!orvek::stack_has_room()) return depth;
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  const int d = descend(depth + 1);
  return d + (frame[0] & 0);
}

struct ThreadResult {
  std::size_t remaining_at_start = 0;
  int depth_reached = 0;
};

void* run_in_thread(void* arg) {
  auto* r = static_cast<ThreadResult*>(arg);
  r->remaining_at_start = orvek::stack_remaining();
  r->depth_reached = descend(0);
  return nullptr;
}

ThreadResult run_with_stack(std::size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  ThreadResult r;
  pthread_t t;
  EXPECT_EQ(pthread_create(&t, &attr, run_in_thread, &r), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return r;
}

TEST(StackGuard, RemainingIsBoundedByTheThreadStack) {
  const ThreadResult r = run_with_stack(512 * 1024);
  EXPECT_GT(r.remaining_at_start, 256 * 1024u);
  EXPECT_LE(r.remaining_at_start, 512 * 1024u);
}

// Unbounded recursion in a small stack stops at the guard instead of overflowing; a larger
// stack allows proportionally deeper recursion.
TEST(StackGuard, DeepRecursionStopsBeforeOverflow) {
  const std::size_t small = orvek::kStackReserve + 256 * 1024;
  const ThreadResult a = run_with_stack(small);
  const ThreadResult b = run_with_stack(small + 1024 * 1024);
  EXPECT_GT(a.depth_reached, 0);
  EXPECT_GT(b.depth_reached, a.depth_reached + 1000);
}

TEST(StackGuard, MainThreadHasRoom) { EXPECT_TRUE(orvek::stack_has_room()); }

// Code running on a stack of its own (a coroutine or fiber stack allocated on the heap) is outside
// the thread's bounds: the guard reports the bounds as unknown instead of "no room left", so such
// callers are held to the fixed limits only.
ucontext_t g_caller, g_fiber;
std::size_t g_fiber_remaining = 0;
void on_fiber() { g_fiber_remaining = orvek::stack_remaining(); }

TEST(StackGuard, ForeignStackIsUnknownNotExhausted) {
  std::vector<char> stack(256 * 1024);
  ASSERT_EQ(getcontext(&g_fiber), 0);
  g_fiber.uc_stack.ss_sp = stack.data();
  g_fiber.uc_stack.ss_size = stack.size();
  g_fiber.uc_link = &g_caller;
  makecontext(&g_fiber, on_fiber, 0);
  ASSERT_EQ(swapcontext(&g_caller, &g_fiber), 0);
  EXPECT_EQ(g_fiber_remaining, std::numeric_limits<std::size_t>::max());
}

}  // namespace
