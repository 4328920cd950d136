#include "tensornet/gpu_matmul.h"

#include <algorithm>
#include <limits>

#include "gpu/error.h"

namespace orvek::tensornet {

namespace {

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace

GpuMatmul::GpuMatmul(std::shared_ptr<const gpu::WgpuMatmulBackend> backend) : backend_(std::move(backend)) {
  // A device whose storage bindings are smaller than 128 MiB keeps the larger products on the CPU
  // instead of failing them.
  const WGPULimits& limits = backend_->device().limits();
  max_buffer_bytes_ = std::min<std::uint64_t>(
      {kGpuMatmulMaxBufferBytes, limits.maxStorageBufferBindingSize, limits.maxBufferSize});
}

bool GpuMatmul::uses_cpu(std::uint64_t m, std::uint64_t k, std::uint64_t n) const {
  const std::uint64_t mn = sat_mul(m, n);
  if (std::max(mn, k) < kGpuMatmulMinWork) return true;
  for (std::uint64_t elements : {sat_mul(m, k), sat_mul(k, n), mn}) {
    if (sat_mul(elements, 8) > max_buffer_bytes_) return true;
  }
  return false;
}

std::vector<c64> GpuMatmul::matmul(std::uint64_t m, std::uint64_t k, std::uint64_t n, const c64* a,
                                   const c64* b) const {
  if (uses_cpu(m, k, n)) return cpu_.matmul(m, k, n, a, b);
  auto c = backend_->matmul(m, k, n, std::span(a, m * k), std::span(b, k * n));
  if (!c) throw gpu::GpuFailure(c.error().text());
  return std::move(*c);
}

}  // namespace orvek::tensornet
