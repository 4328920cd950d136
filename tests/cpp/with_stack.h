#pragma once
// Runs a callable on a fresh thread whose stack has a chosen size, for tests of code that must
// stay within small stacks (or that needs a large one to reach a fixed limit before the stack).
#include <pthread.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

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

}  // namespace orvek::test_support
