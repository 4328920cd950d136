#include "python-binding/interruptible.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>

#include "support/cancel.h"

namespace orvek::binding {

namespace {

namespace py = pybind11;

struct Handoff {
  const std::function<void()>* work = nullptr;
  StopFlag stop;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;

  void run() {
    {
      StopScope scope(&stop);
      try {
        (*work)();
      } catch (...) {
        error = std::current_exception();
      }
    }
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_one();
  }
};

void* thread_main(void* arg) {
  static_cast<Handoff*>(arg)->run();
  return nullptr;
}

// The helper gets a stack as large as the main thread's may grow (the stack limit, at least
// 8 MiB), so that the depth limits of recursive code, which look at the stack they run on, let
// through what they let through on the main thread.
std::size_t helper_stack_size() {
  constexpr std::size_t kMin = std::size_t{8} << 20;
  constexpr std::size_t kMax = std::size_t{256} << 20;
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMax;
  return std::clamp(static_cast<std::size_t>(limit.rlim_cur), kMin, kMax);
}

// Starts the helper thread; false when the system refuses one (the caller then computes itself).
bool start_helper(Handoff& h, pthread_t& thread) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, helper_stack_size());
  const bool ok = pthread_create(&thread, &attr, &thread_main, &h) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

}  // namespace

// True on the thread that runs Python's signal handlers, `threading.main_thread()`. Its ident is
// asked once (with the interpreter lock held); racing first callers store the same value.
static bool on_main_thread() {
  static std::atomic<unsigned long> main_ident{0};
  unsigned long ident = main_ident.load(std::memory_order_relaxed);
  if (ident == 0) {
    ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    main_ident.store(ident, std::memory_order_relaxed);
  }
  return PyThread_get_thread_ident() == ident;
}

void run_without_gil(bool may_take_long, const std::function<void()>& work) {
  if (!may_take_long || !on_main_thread()) {
    py::gil_scoped_release release;
    work();
    return;
  }
  Handoff h;
  h.work = &work;
  bool interrupted = false;
  {
    py::gil_scoped_release release;
    pthread_t thread;
    if (!start_helper(h, thread)) {
      h.run();
    } else {
      std::unique_lock<std::mutex> lock(h.m);
      while (!h.cv.wait_for(lock, kSignalCheckInterval, [&] { return h.done; })) {
        lock.unlock();
        {
          py::gil_scoped_acquire gil;
          // A handler that raises leaves its exception set on this thread until it is thrown below.
          interrupted = PyErr_CheckSignals() != 0;
        }
        lock.lock();
        if (interrupted) break;
      }
      lock.unlock();
      if (interrupted) h.stop.request();
      pthread_join(thread, nullptr);
    }
  }
  if (interrupted) throw py::error_already_set();
  if (h.error) std::rethrow_exception(h.error);
}

}  // namespace orvek::binding
