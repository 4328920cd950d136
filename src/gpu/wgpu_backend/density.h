#pragma once
// The GPU density matrix: rho of n qubits as dim × dim complex singles (row-major, element (r, c)
// at r·dim + c) in one storage buffer. Gates conjugate rho (U rho U†), one-qubit channels apply
// their whole Kraus sum Σ K rho K† in one pass. The backend is shared (cache) and never changes
// after construction.
//
// A unitary op runs either as one pass that updates each 2×2 (4×4) block of rho with the row
// formula and then the column formula (the default), or as the two passes over rho "rows, then
// columns". Both evaluate every element with the same operations in the same order, so they give
// the same bits; the two-pass kernels are kept for that comparison.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "gpu/device.h"
#include "gpu/error.h"
#include "gpu/wgpu_backend/ops.h"

namespace orvek::gpu {

namespace op {
// Σ_k K_k rho K_k† on `target`, 1 to 4 operators of 2x2 (row-major).
struct Kraus1q {
  std::uint64_t target = 0;
  std::vector<std::array<Complex32, 4>> kraus;
};
}  // namespace op

using WgpuDensityOp = std::variant<op::Single, op::Two, op::Controlled1q, op::Kraus1q>;

// Kernel indices are 32-bit: dim² must stay below 2^32 items, so at most 15 qubits.
inline constexpr std::uint64_t kMaxDensityQubits = 15;

// How unitary ops are run (the results are bit-identical).
enum class DensityGatePasses { BlockFused, RowThenColumn };

struct DensityRunOptions {
  DensityGatePasses passes = DensityGatePasses::BlockFused;
  // Workgroups per dispatch dimension before the 2-D form is used; lowered only by tests to run
  // the 2-D index recovery on small matrices.
  std::uint32_t max_workgroups_x = kMaxWorkgroupsPerDimension;
};

// Uniform records, 32-bit little-endian words (u32 unless a matrix entry, two f32).
namespace density_record {
// 1q row (conj = false) or column (conj = true), 48 bytes.
std::vector<std::uint32_t> unitary_1q(const op::Single& s, std::uint64_t n_qubits, std::uint32_t dispatches_x,
                                      bool conj);
// 2q row (U) or column (U†, entry r·4 + c = conj(U[c][r])), 160 bytes.
std::vector<std::uint32_t> unitary_2q(const op::Two& t, std::uint64_t n_qubits, std::uint32_t dispatches_x,
                                      bool adjoint);
// Controlled row or column (conjugated entries), 48 bytes.
std::vector<std::uint32_t> controlled_1q(const op::Controlled1q& c, std::uint64_t n_qubits,
                                         std::uint32_t dispatches_x, bool conj);
// Kraus, 144 bytes: four slots, unused ones zero.
std::vector<std::uint32_t> kraus_1q(const op::Kraus1q& k, std::uint64_t n_qubits, std::uint32_t dispatches_x);
}  // namespace density_record

// The dispatch rule with a configurable X limit (65535 in production).
Dispatch density_dispatch(std::uint64_t items, std::uint32_t max_workgroups_x);

class WgpuDensityBackend {
 public:
  // Device "orvek-sim wgpu density device" and its pipelines. NoAdapter, DeviceCreation or Shader.
  static std::expected<std::shared_ptr<WgpuDensityBackend>, GpuError> create();

  GpuDevice& device() const { return *device_; }

  // Unsupported when an n-qubit rho cannot be held: more than kMaxDensityQubits, or more bytes
  // than one storage binding (or buffer) of the device. Checked before any memory is allocated.
  std::expected<void, GpuError> check_capacity(std::uint64_t n_qubits) const;

  // Runs `ops` in order on the GPU and writes the result back into `rho` (dim² entries). An
  // invalid op is reported before anything is submitted; rho is then unchanged.
  std::expected<void, GpuError> apply_circuit(std::span<Complex32> rho, std::uint64_t n_qubits,
                                              std::span<const WgpuDensityOp> ops,
                                              const DensityRunOptions& options = {}) const;

 private:
  WgpuDensityBackend() = default;

  std::shared_ptr<GpuDevice> device_;
  Pipeline unitary_1q_row_;
  Pipeline unitary_1q_col_;
  Pipeline unitary_2q_row_;
  Pipeline unitary_2q_col_;
  Pipeline controlled_1q_row_;
  Pipeline controlled_1q_col_;
  Pipeline kraus_1q_;
  Pipeline unitary_1q_block_;
  Pipeline unitary_2q_block_;
  Pipeline controlled_1q_block_;
};

// The process-wide backend: built on first use, shared afterwards; a failed build is not kept.
std::expected<std::shared_ptr<WgpuDensityBackend>, GpuError> cached_wgpu_density_backend();

}  // namespace orvek::gpu
