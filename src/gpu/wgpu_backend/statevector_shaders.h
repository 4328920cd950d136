#pragma once
// WGSL texts of the state-vector kernels. Amplitudes are vec2<f32> (real, imaginary); every kernel
// has workgroup size 64, reads its uniform record at the last binding and recovers its item index
// from the 2-D dispatch rule (gid.x, or gid.x + gid.y · dispatches_x · 64).
#include <cstdint>
#include <string>

namespace orvek::gpu {

enum class GateKernel { Single, Two, Controlled };

// K = 1 and K = 2 kernels (one and two state buffers).
std::string gate_shader_k1(GateKernel kind);
std::string gate_shader_k2(GateKernel kind);
// K = 4, 8, 16, 32: buffer b at binding b, the uniform at binding K; global indices mapped to
// (index >> offset_bits, index & offset_mask) through a switch over the buffer number.
std::string gate_shader_kn(GateKernel kind, std::uint32_t k);

std::string norm_reduction_shader();
std::string qubit_prob_reduction_shader();
std::string collapse_shader();
std::string philox_shader();

// The Philox4x32-10 block function alone (`philox4x32_10(ctr, key) -> vec4<u32>`), shared by the
// uniform kernel and a test kernel that runs it on arbitrary counters.
std::string philox_wgsl_functions();

}  // namespace orvek::gpu
