#pragma once
// Runs a callable on a fresh thread whose stack has a chosen size, for tests of code that must
// stay within small stacks (or that needs a large one to reach a fixed limit before the stack).
#include <pthread.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "support/stack_guard.h"

namespace orvek::test_support {

template <class Fn>
auto on_stack(std::size_t stack_bytes, Fn&& fn) -> decltype(fn()) {
  using Result = decltype(fn());
  struct Job {
    Fn* fn;
    std::optional<Result> result;
    std::exception_ptr error;
  } job{&fn, std::nullopt, nullptr};
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      j->result.emplace((*j->fn)());
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return std::move(*job.result);
}

// Runs a callable with about `room` bytes of stack left below it: on a fresh thread with a large
// stack (which also holds the static TLS of the loaded libraries, 60 KiB for OpenBLAS, so a
// thread cannot simply be created that small), the part beyond `room` is used up first.
template <class Fn>
__attribute__((noinline)) auto run_with_room(std::size_t room, Fn& fn) -> decltype(fn()) {
  const std::size_t have = stack_remaining();
  if (have <= room) return fn();
  volatile char* burnt = static_cast<char*>(__builtin_alloca(have - room));
  burnt[0] = 0;
  auto result = fn();
  burnt[0] = 1;  // keeps the area live across the call
  return result;
}

template <class Fn>
auto with_stack_room(std::size_t room, Fn&& fn) -> decltype(fn()) {
  return on_stack(std::size_t{16} << 20, [&] { return run_with_room(room, fn); });
}

}  // namespace orvek::test_support
