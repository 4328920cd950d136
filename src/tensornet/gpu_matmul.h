#pragma once
// The tensor-network product on the GPU: small products (max(m·n, k) < 1024) and products whose
// single-precision operands or result would not fit one 128 MiB storage binding stay on the CPU;
// the others run on the shared GPU matmul backend in single precision. A failure on the device
// is thrown as gpu::GpuFailure (the provider interface has no error channel); the tensor-network
// entry points turn it into their error text.
#include <cstdint>
#include <memory>

#include "gpu/wgpu_backend/matmul.h"
#include "tensornet/tensor.h"

namespace orvek::tensornet {

inline constexpr std::uint64_t kGpuMatmulMinWork = 1024;
inline constexpr std::uint64_t kGpuMatmulMaxBufferBytes = std::uint64_t{128} << 20;

class GpuMatmul final : public MatmulProvider {
 public:
  explicit GpuMatmul(std::shared_ptr<const gpu::WgpuMatmulBackend> backend);
  // True when the product of these shapes is computed by the CPU product.
  bool uses_cpu(std::uint64_t m, std::uint64_t k, std::uint64_t n) const;
  std::vector<c64> matmul(std::uint64_t m, std::uint64_t k, std::uint64_t n, const c64* a,
                          const c64* b) const override;

 private:
  std::shared_ptr<const gpu::WgpuMatmulBackend> backend_;
  std::uint64_t max_buffer_bytes_ = kGpuMatmulMaxBufferBytes;
  CpuMatmul cpu_;
};

}  // namespace orvek::tensornet
