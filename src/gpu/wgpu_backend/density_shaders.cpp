#include "gpu/wgpu_backend/density_shaders.h"

#include <string_view>

namespace orvek::gpu {

namespace {

// Complex product (x1·x2 − y1·y2, x1·y2 + y1·x2), the item index of the 2-D dispatch rule, the
// first index of pair p for a bit of value s, and the four formulas every kernel uses:
//   left2:  a column pair (a, b) multiplied from the left:  (m00·a + m01·b, m10·a + m11·b)
//   right2: a row pair (a, b) multiplied from the right by the conjugated entries n:
//           (a·n00 + b·n01, a·n10 + b·n11)
//   left4:  Σ_c e_c · a_c          right4: Σ_r a_r · e_r   (in index order)
constexpr std::string_view kCommon = R"(
fn cmul(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}
fn cconj(a: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x, -a.y);
}
fn item_index(gid: vec3<u32>, dispatches_x: u32) -> u32 {
  if (dispatches_x == 0u) { return gid.x; }
  return gid.x + gid.y * dispatches_x * 64u;
}
// Sizes are powers of two: shifts and masks instead of 32-bit divisions, which a software
// adapter cannot vectorise.
fn pair_first(p: u32, s: u32) -> u32 {
  let lo = p & (s - 1u);
  return ((p ^ lo) << 1u) | lo;
}
fn log2u(v: u32) -> u32 {
  return countTrailingZeros(v);
}
fn left2(m00: vec2<f32>, m01: vec2<f32>, m10: vec2<f32>, m11: vec2<f32>,
         a: vec2<f32>, b: vec2<f32>) -> array<vec2<f32>, 2> {
  return array<vec2<f32>, 2>(cmul(m00, a) + cmul(m01, b), cmul(m10, a) + cmul(m11, b));
}
fn right2(n00: vec2<f32>, n01: vec2<f32>, n10: vec2<f32>, n11: vec2<f32>,
          a: vec2<f32>, b: vec2<f32>) -> array<vec2<f32>, 2> {
  return array<vec2<f32>, 2>(cmul(a, n00) + cmul(b, n01), cmul(a, n10) + cmul(b, n11));
}
fn left4(e0: vec2<f32>, e1: vec2<f32>, e2: vec2<f32>, e3: vec2<f32>,
         a0: vec2<f32>, a1: vec2<f32>, a2: vec2<f32>, a3: vec2<f32>) -> vec2<f32> {
  return cmul(e0, a0) + cmul(e1, a1) + cmul(e2, a2) + cmul(e3, a3);
}
fn right4(a0: vec2<f32>, a1: vec2<f32>, a2: vec2<f32>, a3: vec2<f32>,
          e0: vec2<f32>, e1: vec2<f32>, e2: vec2<f32>, e3: vec2<f32>) -> vec2<f32> {
  return cmul(a0, e0) + cmul(a1, e1) + cmul(a2, e2) + cmul(a3, e3);
}
fn ent(idx: u32) -> vec2<f32> {
  let v = u.m[idx / 2u];
  if ((idx & 1u) == 0u) { return v.xy; }
  return v.zw;
}
)";

constexpr std::string_view kBindings = R"(
@group(0) @binding(0) var<storage, read_write> rho: array<vec2<f32>>;
@group(0) @binding(1) var<uniform> u: Params;
)";

constexpr std::string_view kParams2 = R"(struct Params {
  qubit_stride: u32, dim: u32, n_qubits: u32, dispatches_x: u32,
  m: array<vec4<f32>, 2>,
};)";

constexpr std::string_view kParams4 = R"(struct Params {
  bit0: u32, bit1: u32, dim: u32, mask_lo: u32,
  mask_mid: u32, mask_hi: u32, n_groups: u32, dispatches_x: u32,
  m: array<vec4<f32>, 8>,
};
fn group_base(k: u32) -> u32 {
  return ((k & u.mask_hi) << 2u) | ((k & u.mask_mid) << 1u) | (k & u.mask_lo);
}
fn group_indices(k: u32) -> array<u32, 4> {
  let b = group_base(k);
  return array<u32, 4>(b, b | u.bit0, b | u.bit1, b | u.bit0 | u.bit1);
}
)";

constexpr std::string_view kParamsControlled = R"(struct Params {
  ctrl_bit: u32, tgt_stride: u32, dim: u32, dispatches_x: u32,
  m: array<vec4<f32>, 2>,
};)";

// The Kraus record names its matrices `m` too (four slots of two vec4), so `ent` serves it.
constexpr std::string_view kParamsKraus = R"(struct Params {
  qubit_stride: u32, dim: u32, n_kraus: u32, dispatches_x: u32,
  m: array<vec4<f32>, 8>,
};)";

std::string shader(std::string_view params, std::string_view body) {
  std::string s;
  s.reserve(params.size() + kBindings.size() + kCommon.size() + body.size() + 8);
  s.append(params).append(kBindings).append(kCommon).append(body);
  return s;
}

constexpr std::string_view kUnitary1qRow = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let item = item_index(gid, u.dispatches_x);
  let hd = u.dim / 2u;
  if (item >= hd * u.dim) { return; }
  let p = item >> log2u(u.dim);
  let j = item & (u.dim - 1u);
  let r0 = pair_first(p, u.qubit_stride);
  let i0 = r0 * u.dim + j;
  let i1 = (r0 + u.qubit_stride) * u.dim + j;
  let r = left2(ent(0u), ent(1u), ent(2u), ent(3u), rho[i0], rho[i1]);
  rho[i0] = r[0];
  rho[i1] = r[1];
}
)";

constexpr std::string_view kUnitary1qCol = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let item = item_index(gid, u.dispatches_x);
  let hd = u.dim / 2u;
  if (item >= hd * u.dim) { return; }
  let i = item >> log2u(hd);
  let p = item & (hd - 1u);
  let c0 = pair_first(p, u.qubit_stride);
  let i0 = i * u.dim + c0;
  let i1 = i0 + u.qubit_stride;
  let r = right2(ent(0u), ent(1u), ent(2u), ent(3u), rho[i0], rho[i1]);
  rho[i0] = r[0];
  rho[i1] = r[1];
}
)";

constexpr std::string_view kUnitary2qRow = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let item = item_index(gid, u.dispatches_x);
  if (item >= u.n_groups * u.dim) { return; }
  let k = item >> log2u(u.dim);
  let j = item & (u.dim - 1u);
  let rows = group_indices(k);
  let i0 = rows[0] * u.dim + j;
  let i1 = rows[1] * u.dim + j;
  let i2 = rows[2] * u.dim + j;
  let i3 = rows[3] * u.dim + j;
  let a0 = rho[i0]; let a1 = rho[i1]; let a2 = rho[i2]; let a3 = rho[i3];
  rho[i0] = left4(ent(0u), ent(1u), ent(2u), ent(3u), a0, a1, a2, a3);
  rho[i1] = left4(ent(4u), ent(5u), ent(6u), ent(7u), a0, a1, a2, a3);
  rho[i2] = left4(ent(8u), ent(9u), ent(10u), ent(11u), a0, a1, a2, a3);
  rho[i3] = left4(ent(12u), ent(13u), ent(14u), ent(15u), a0, a1, a2, a3);
}
)";

// The record holds U† row-major: column c of the result is Σ_r a_r · U†[r][c].
constexpr std::string_view kUnitary2qCol = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let item = item_index(gid, u.dispatches_x);
  if (item >= u.n_groups * u.dim) { return; }
  let i = item >> log2u(u.n_groups);
  let k = item & (u.n_groups - 1u);
  let cols = group_indices(k);
  let i0 = i * u.dim + cols[0];
  let i1 = i * u.dim + cols[1];
  let i2 = i * u.dim + cols[2];
  let i3 = i * u.dim + cols[3];
  let a0 = rho[i0]; let a1 = rho[i1]; let a2 = rho[i2]; let a3 = rho[i3];
  rho[i0] = right4(a0, a1, a2, a3, ent(0u), ent(4u), ent(8u), ent(12u));
  rho[i1] = right4(a0, a1, a2, a3, ent(1u), ent(5u), ent(9u), ent(13u));
  rho[i2] = right4(a0, a1, a2, a3, ent(2u), ent(6u), ent(10u), ent(14u));
  rho[i3] = right4(a0, a1, a2, a3, ent(3u), ent(7u), ent(11u), ent(15u));
}
)";

constexpr std::string_view kControlled1qRow = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let item = item_index(gid, u.dispatches_x);
  if (item >= u.dim * u.dim) { return; }
  let i = item >> log2u(u.dim);
  let j = item & (u.dim - 1u);
  if ((i & u.ctrl_bit) == 0u || (i & u.tgt_stride) != 0u) { return; }
  let i0 = i * u.dim + j;
  let i1 = (i | u.tgt_stride) * u.dim + j;
  let r = left2(ent(0u), ent(1u), ent(2u), ent(3u), rho[i0], rho[i1]);
  rho[i0] = r[0];
  rho[i1] = r[1];
}
)";

constexpr std::string_view kControlled1qCol = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let item = item_index(gid, u.dispatches_x);
  if (item >= u.dim * u.dim) { return; }
  let i = item >> log2u(u.dim);
  let j = item & (u.dim - 1u);
  if ((j & u.ctrl_bit) == 0u || (j & u.tgt_stride) != 0u) { return; }
  let i0 = i * u.dim + j;
  let i1 = i0 + u.tgt_stride;
  let r = right2(ent(0u), ent(1u), ent(2u), ent(3u), rho[i0], rho[i1]);
  rho[i0] = r[0];
  rho[i1] = r[1];
}
)";

// Block (r0, r1) × (c0, c1) ← Σ_k K_k · B · K_k†: K·B column by column, then each row of it
// times K† (right2 with the conjugated entries), summed over the slots in order.
constexpr std::string_view kKraus1q = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let item = item_index(gid, u.dispatches_x);
  let hd = u.dim / 2u;
  if (item >= hd * hd) { return; }
  let r0 = pair_first(item >> log2u(hd), u.qubit_stride);
  let c0 = pair_first(item & (hd - 1u), u.qubit_stride);
  let i00 = r0 * u.dim + c0;
  let i01 = i00 + u.qubit_stride;
  let i10 = (r0 + u.qubit_stride) * u.dim + c0;
  let i11 = i10 + u.qubit_stride;
  let b00 = rho[i00]; let b01 = rho[i01]; let b10 = rho[i10]; let b11 = rho[i11];
  var o00 = vec2<f32>(0.0, 0.0);
  var o01 = vec2<f32>(0.0, 0.0);
  var o10 = vec2<f32>(0.0, 0.0);
  var o11 = vec2<f32>(0.0, 0.0);
  let count = min(u.n_kraus, 4u);
  for (var s = 0u; s < count; s = s + 1u) {
    let k00 = ent(4u * s); let k01 = ent(4u * s + 1u); let k10 = ent(4u * s + 2u); let k11 = ent(4u * s + 3u);
    let t0 = left2(k00, k01, k10, k11, b00, b10);
    let t1 = left2(k00, k01, k10, k11, b01, b11);
    let q0 = right2(cconj(k00), cconj(k01), cconj(k10), cconj(k11), t0[0], t1[0]);
    let q1 = right2(cconj(k00), cconj(k01), cconj(k10), cconj(k11), t0[1], t1[1]);
    o00 = o00 + q0[0];
    o01 = o01 + q0[1];
    o10 = o10 + q1[0];
    o11 = o11 + q1[1];
  }
  rho[i00] = o00;
  rho[i01] = o01;
  rho[i10] = o10;
  rho[i11] = o11;
}
)";

// One pass per 2x2 block: the row formula on both columns, then the column formula (conjugated
// entries, negated imaginary parts) on both rows of the result.
constexpr std::string_view kUnitary1qBlock = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let item = item_index(gid, u.dispatches_x);
  let hd = u.dim / 2u;
  if (item >= hd * hd) { return; }
  let r0 = pair_first(item >> log2u(hd), u.qubit_stride);
  let c0 = pair_first(item & (hd - 1u), u.qubit_stride);
  let i00 = r0 * u.dim + c0;
  let i01 = i00 + u.qubit_stride;
  let i10 = (r0 + u.qubit_stride) * u.dim + c0;
  let i11 = i10 + u.qubit_stride;
  let m00 = ent(0u); let m01 = ent(1u); let m10 = ent(2u); let m11 = ent(3u);
  let l0 = left2(m00, m01, m10, m11, rho[i00], rho[i10]);
  let l1 = left2(m00, m01, m10, m11, rho[i01], rho[i11]);
  let q0 = right2(cconj(m00), cconj(m01), cconj(m10), cconj(m11), l0[0], l1[0]);
  let q1 = right2(cconj(m00), cconj(m01), cconj(m10), cconj(m11), l0[1], l1[1]);
  rho[i00] = q0[0];
  rho[i01] = q0[1];
  rho[i10] = q1[0];
  rho[i11] = q1[1];
}
)";

// One pass per 4x4 block (row group × column group): U times each column, then each row times U†
// (U†[r][c] = conj(U[c][r])).
constexpr std::string_view kUnitary2qBlock = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let item = item_index(gid, u.dispatches_x);
  if (item >= u.n_groups * u.n_groups) { return; }
  var rows = group_indices(item >> log2u(u.n_groups));
  var cols = group_indices(item & (u.n_groups - 1u));
  var b: array<vec2<f32>, 16>;
  for (var c = 0u; c < 4u; c = c + 1u) {
    let a0 = rho[rows[0] * u.dim + cols[c]];
    let a1 = rho[rows[1] * u.dim + cols[c]];
    let a2 = rho[rows[2] * u.dim + cols[c]];
    let a3 = rho[rows[3] * u.dim + cols[c]];
    b[c] = left4(ent(0u), ent(1u), ent(2u), ent(3u), a0, a1, a2, a3);
    b[4u + c] = left4(ent(4u), ent(5u), ent(6u), ent(7u), a0, a1, a2, a3);
    b[8u + c] = left4(ent(8u), ent(9u), ent(10u), ent(11u), a0, a1, a2, a3);
    b[12u + c] = left4(ent(12u), ent(13u), ent(14u), ent(15u), a0, a1, a2, a3);
  }
  for (var r = 0u; r < 4u; r = r + 1u) {
    let a0 = b[4u * r]; let a1 = b[4u * r + 1u]; let a2 = b[4u * r + 2u]; let a3 = b[4u * r + 3u];
    let base = rows[r] * u.dim;
    for (var c = 0u; c < 4u; c = c + 1u) {
      rho[base + cols[c]] = right4(a0, a1, a2, a3, cconj(ent(4u * c)), cconj(ent(4u * c + 1u)),
                                   cconj(ent(4u * c + 2u)), cconj(ent(4u * c + 3u)));
    }
  }
}
)";

// One pass per 2x2 block over the target pairs: the row formula where the rows' control bit is
// set, then the column formula where the columns' control bit is set.
constexpr std::string_view kControlled1qBlock = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let item = item_index(gid, u.dispatches_x);
  let hd = u.dim / 2u;
  if (item >= hd * hd) { return; }
  let r0 = pair_first(item >> log2u(hd), u.tgt_stride);
  let c0 = pair_first(item & (hd - 1u), u.tgt_stride);
  let rows_on = (r0 & u.ctrl_bit) != 0u;
  let cols_on = (c0 & u.ctrl_bit) != 0u;
  if (!rows_on && !cols_on) { return; }
  let i00 = r0 * u.dim + c0;
  let i01 = i00 + u.tgt_stride;
  let i10 = (r0 + u.tgt_stride) * u.dim + c0;
  let i11 = i10 + u.tgt_stride;
  var b00 = rho[i00]; var b01 = rho[i01]; var b10 = rho[i10]; var b11 = rho[i11];
  let m00 = ent(0u); let m01 = ent(1u); let m10 = ent(2u); let m11 = ent(3u);
  if (rows_on) {
    let l0 = left2(m00, m01, m10, m11, b00, b10);
    let l1 = left2(m00, m01, m10, m11, b01, b11);
    b00 = l0[0]; b10 = l0[1]; b01 = l1[0]; b11 = l1[1];
  }
  if (cols_on) {
    let q0 = right2(cconj(m00), cconj(m01), cconj(m10), cconj(m11), b00, b01);
    let q1 = right2(cconj(m00), cconj(m01), cconj(m10), cconj(m11), b10, b11);
    b00 = q0[0]; b01 = q0[1]; b10 = q1[0]; b11 = q1[1];
  }
  rho[i00] = b00;
  rho[i01] = b01;
  rho[i10] = b10;
  rho[i11] = b11;
}
)";

}  // namespace

const char* density_kernel_name(DensityKernel kind) {
  switch (kind) {
    case DensityKernel::Unitary1qRow: return "density_unitary_1q_row";
    case DensityKernel::Unitary1qCol: return "density_unitary_1q_col";
    case DensityKernel::Unitary2qRow: return "density_unitary_2q_row";
    case DensityKernel::Unitary2qCol: return "density_unitary_2q_col";
    case DensityKernel::Controlled1qRow: return "density_controlled_1q_row";
    case DensityKernel::Controlled1qCol: return "density_controlled_1q_col";
    case DensityKernel::Kraus1q: return "density_kraus_1q";
    case DensityKernel::Unitary1qBlock: return "density_unitary_1q_block";
    case DensityKernel::Unitary2qBlock: return "density_unitary_2q_block";
    case DensityKernel::Controlled1qBlock: return "density_controlled_1q_block";
  }
  return "";
}

std::string density_shader(DensityKernel kind) {
  switch (kind) {
    case DensityKernel::Unitary1qRow: return shader(kParams2, kUnitary1qRow);
    case DensityKernel::Unitary1qCol: return shader(kParams2, kUnitary1qCol);
    case DensityKernel::Unitary2qRow: return shader(kParams4, kUnitary2qRow);
    case DensityKernel::Unitary2qCol: return shader(kParams4, kUnitary2qCol);
    case DensityKernel::Controlled1qRow: return shader(kParamsControlled, kControlled1qRow);
    case DensityKernel::Controlled1qCol: return shader(kParamsControlled, kControlled1qCol);
    case DensityKernel::Kraus1q: return shader(kParamsKraus, kKraus1q);
    case DensityKernel::Unitary1qBlock: return shader(kParams2, kUnitary1qBlock);
    case DensityKernel::Unitary2qBlock: return shader(kParams4, kUnitary2qBlock);
    case DensityKernel::Controlled1qBlock: return shader(kParamsControlled, kControlled1qBlock);
  }
  return {};
}

}  // namespace orvek::gpu
