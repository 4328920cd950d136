#pragma once
// Stopping a long computation from outside.
//
// Whoever waits for a computation owns a `StopFlag`; the thread that computes makes it current with
// `StopScope`, and the computation calls `throw_if_cancelled()` at its natural step boundaries
// (between gates, shots, trajectories, sweeps, contraction steps, slices, term sums, Markov-chain
// steps). Once the flag is raised the next such call throws `Cancelled`, which unwinds the
// computation like any other failure; the waiter turns it into its own report (a
// KeyboardInterrupt in the Python module).
//
// Cost: while no flag anywhere in the process is raised, `throw_if_cancelled()` is one relaxed
// load of a process-wide counter and a predictable branch, so it may sit in per-gate and per-shot
// loops. Only when some flag is raised does it look up the calling thread's current flag.
//
// Parallel work: the current flag belongs to a thread. A parallel body that calls cancellable
// code takes the flag with `current_stop_flag()` before the loop and opens a `StopScope` with it
// inside the body, so that pool threads answer to the same flag; a body that does not is simply
// not interrupted mid-way and the next check on the computing thread stops the run.
#include <atomic>
#include <cstdint>
#include <exception>

namespace orvek {

// Thrown by `throw_if_cancelled` once the current flag is raised. It is deliberately not an
// `Abort` (the GPU routes turn those into error values) nor a std::runtime_error: nothing in
// the core catches it, so it always reaches the code that raised the flag.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override;
};

class StopFlag {
 public:
  StopFlag() = default;
  ~StopFlag();
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  // Asks the computation to stop; idempotent, callable from any thread.
  void request() noexcept;
  bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> requested_{false};
};

// Makes `flag` (may be null) the calling thread's current flag until the scope ends; the
// previous one is restored, so scopes nest.
class StopScope {
 public:
  explicit StopScope(const StopFlag* flag) noexcept;
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const StopFlag* previous_;
};

// The calling thread's current flag, or null.
const StopFlag* current_stop_flag() noexcept;

namespace detail {
// Number of raised flags that are still alive in the process.
extern std::atomic<std::uint32_t> g_raised_flags;
void throw_if_current_requested();
}  // namespace detail

// Throws `Cancelled` when the calling thread's current flag has been raised.
inline void throw_if_cancelled() {
  if (detail::g_raised_flags.load(std::memory_order_relaxed) != 0) [[unlikely]] {
    detail::throw_if_current_requested();
  }
}

}  // namespace orvek
