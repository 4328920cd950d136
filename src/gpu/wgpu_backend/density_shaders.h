#pragma once
// WGSL texts of the density-matrix kernels. rho is array<vec2<f32>> (row-major), the uniform record
// sits at binding 1; workgroup size 64, item index from the 2-D dispatch rule. The row, column and
// block kernels share the same pair and quad formulas (one WGSL function each), so a block kernel
// computes every element with exactly the operations of the two-pass form.
#include <string>

namespace orvek::gpu {

enum class DensityKernel {
  Unitary1qRow,
  Unitary1qCol,
  Unitary2qRow,
  Unitary2qCol,
  Controlled1qRow,
  Controlled1qCol,
  Kraus1q,
  Unitary1qBlock,
  Unitary2qBlock,
  Controlled1qBlock,
};

// "density_unitary_1q_row", …; the block kernels "density_unitary_1q_block", ….
const char* density_kernel_name(DensityKernel kind);
std::string density_shader(DensityKernel kind);

}  // namespace orvek::gpu
