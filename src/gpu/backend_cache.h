#pragma once
// A process-wide, lazily built backend behind a mutex. The mutex is held while the slot is read or
// filled, so concurrent first users build the backend once. A failed build (an error value, or a
// failure thrown while building) leaves the slot empty and the next call tries again; a built
// backend lives until the process ends.
#include <expected>
#include <memory>
#include <mutex>

#include "gpu/error.h"

namespace orvek::gpu {

template <class Backend>
class BackendSlot {
 public:
  template <class Make>
  std::expected<std::shared_ptr<Backend>, GpuError> get_or_create(Make&& make) {
    std::lock_guard lock(mutex_);
    if (backend_) return backend_;
    auto made = make();
    if (!made) return std::unexpected(made.error());
    backend_ = *made;
    return backend_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Backend> backend_;
};

// The slot of one backend kind. Never destroyed: releasing a device at interpreter teardown would
// wait for the GPU while the driver may already be unloading.
template <class Backend>
BackendSlot<Backend>& process_slot() {
  static auto* slot = new BackendSlot<Backend>();
  return *slot;
}

}  // namespace orvek::gpu
