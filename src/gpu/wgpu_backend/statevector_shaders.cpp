#include "gpu/wgpu_backend/statevector_shaders.h"

#include <fmt/format.h>

namespace orvek::gpu {

namespace {

// Complex product in single precision, (x1·x2 − y1·y2, x1·y2 + y1·x2), and the item index.
constexpr const char* kCommon = R"(
fn cmul(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}
fn item_index(gid: vec3<u32>, dispatches_x: u32) -> u32 {
  if (dispatches_x == 0u) { return gid.x; }
  return gid.x + gid.y * dispatches_x * 64u;
}
)";

// 2x2 matrix rows from the record: m[0] = (m00, m01), m[1] = (m10, m11).
constexpr const char* kApply2 = R"(
fn apply2(a: vec2<f32>, b: vec2<f32>) -> array<vec2<f32>, 2> {
  let na = cmul(u.m[0].xy, a) + cmul(u.m[0].zw, b);
  let nb = cmul(u.m[1].xy, a) + cmul(u.m[1].zw, b);
  return array<vec2<f32>, 2>(na, nb);
}
)";

// Row r of a 4x4 matrix: entries at m[2r] (c = 0, 1) and m[2r+1] (c = 2, 3).
constexpr const char* kApply4 = R"(
fn row4(r: u32, a0: vec2<f32>, a1: vec2<f32>, a2: vec2<f32>, a3: vec2<f32>) -> vec2<f32> {
  let lo = u.m[2u * r];
  let hi = u.m[2u * r + 1u];
  return cmul(lo.xy, a0) + cmul(lo.zw, a1) + cmul(hi.xy, a2) + cmul(hi.zw, a3);
}
fn group_base(k: u32) -> u32 {
  return ((k & u.mask_hi) << 2u) | ((k & u.mask_mid) << 1u) | (k & u.mask_lo);
}
)";

std::string header(std::string_view record, std::string_view bindings) {
  return fmt::format("{}\n{}\n{}", record, bindings, kCommon);
}

}  // namespace

std::string gate_shader_k1(GateKernel kind) {
  const std::string state = "@group(0) @binding(0) var<storage, read_write> state: array<vec2<f32>>;\n"
                            "@group(0) @binding(1) var<uniform> u: Params;\n";
  switch (kind) {
    case GateKernel::Single:
      return header(R"(struct Params {
  qubit_stride: u32, n_amplitudes: u32, dispatches_x: u32, pad0: u32,
  m: array<vec4<f32>, 2>,
};)", state) + kApply2 + R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let p = item_index(gid, u.dispatches_x);
  let stride = u.qubit_stride;
  let i = (p / stride) * 2u * stride + (p % stride);
  let j = i + stride;
  if (p >= u.n_amplitudes / 2u || j >= u.n_amplitudes) { return; }
  let r = apply2(state[i], state[j]);
  state[i] = r[0];
  state[j] = r[1];
}
)";
    case GateKernel::Two:
      return header(R"(struct Params {
  bit0: u32, bit1: u32, n_amplitudes: u32, mask_lo: u32,
  mask_mid: u32, mask_hi: u32, n_groups: u32, dispatches_x: u32,
  m: array<vec4<f32>, 8>,
};)", state) + kApply4 + R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let k = item_index(gid, u.dispatches_x);
  if (k >= u.n_groups) { return; }
  let i00 = group_base(k);
  let i01 = i00 | u.bit0;
  let i10 = i00 | u.bit1;
  let i11 = i01 | u.bit1;
  let a0 = state[i00]; let a1 = state[i01]; let a2 = state[i10]; let a3 = state[i11];
  state[i00] = row4(0u, a0, a1, a2, a3);
  state[i01] = row4(1u, a0, a1, a2, a3);
  state[i10] = row4(2u, a0, a1, a2, a3);
  state[i11] = row4(3u, a0, a1, a2, a3);
}
)";
    case GateKernel::Controlled:
      return header(R"(struct Params {
  ctrl_bit: u32, tgt_stride: u32, n_amplitudes: u32, dispatches_x: u32,
  m: array<vec4<f32>, 2>,
};)", state) + kApply2 + R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = item_index(gid, u.dispatches_x);
  if (i >= u.n_amplitudes) { return; }
  if ((i & u.ctrl_bit) == 0u || (i & u.tgt_stride) != 0u) { return; }
  let j = i | u.tgt_stride;
  let r = apply2(state[i], state[j]);
  state[i] = r[0];
  state[j] = r[1];
}
)";
  }
  return {};
}

std::string gate_shader_k2(GateKernel kind) {
  const std::string buffers = "@group(0) @binding(0) var<storage, read_write> lo: array<vec2<f32>>;\n"
                              "@group(0) @binding(1) var<storage, read_write> hi: array<vec2<f32>>;\n"
                              "@group(0) @binding(2) var<uniform> u: Params;\n";
  // Global index → (buffer, offset) with the high buffer holding indices ≥ half_dim.
  const std::string access = R"(
fn load(idx: u32) -> vec2<f32> {
  let o = idx & (u.half_dim - 1u);
  if (idx >= u.half_dim) { return hi[o]; }
  return lo[o];
}
fn store(idx: u32, v: vec2<f32>) {
  let o = idx & (u.half_dim - 1u);
  if (idx >= u.half_dim) { hi[o] = v; } else { lo[o] = v; }
}
)";
  switch (kind) {
    case GateKernel::Single:
      return header(R"(struct Params {
  qubit_stride: u32, n_amplitudes: u32, half_dim: u32, split_target: u32,
  dispatches_x: u32, pad0: u32, pad1: u32, pad2: u32,
  m: array<vec4<f32>, 2>,
};)", buffers) + kApply2 + R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let p = item_index(gid, u.dispatches_x);
  if (p >= u.half_dim) { return; }
  if (u.split_target == 1u) {
    let r = apply2(lo[p], hi[p]);
    lo[p] = r[0];
    hi[p] = r[1];
    return;
  }
  let half_pairs = u.half_dim / 2u;
  let high = p >= half_pairs;
  var q = p;
  if (high) { q = p - half_pairs; }
  let stride = u.qubit_stride;
  let i = (q / stride) * 2u * stride + (q % stride);
  let j = i + stride;
  if (high) {
    let r = apply2(hi[i], hi[j]);
    hi[i] = r[0];
    hi[j] = r[1];
  } else {
    let r = apply2(lo[i], lo[j]);
    lo[i] = r[0];
    lo[j] = r[1];
  }
}
)";
    case GateKernel::Two:
      return header(R"(struct Params {
  bit0: u32, bit1: u32, n_amplitudes: u32, mask_lo: u32,
  mask_mid: u32, mask_hi: u32, n_groups: u32, half_dim: u32,
  split_q1: u32, dispatches_x: u32, pad0: u32, pad1: u32,
  pad2: u32, pad3: u32, pad4: u32, pad5: u32,
  m: array<vec4<f32>, 8>,
};)", buffers) + kApply4 + access + R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let k = item_index(gid, u.dispatches_x);
  if (k >= u.n_groups) { return; }
  let i00 = group_base(k);
  let i01 = i00 | u.bit0;
  let i10 = i00 | u.bit1;
  let i11 = i01 | u.bit1;
  if (u.split_q1 == 1u) {
    let a0 = load(i00); let a1 = load(i01); let a2 = load(i10); let a3 = load(i11);
    store(i00, row4(0u, a0, a1, a2, a3));
    store(i01, row4(1u, a0, a1, a2, a3));
    store(i10, row4(2u, a0, a1, a2, a3));
    store(i11, row4(3u, a0, a1, a2, a3));
    return;
  }
  // Neither qubit is the top one: the four indices share the buffer of i00.
  let m = u.half_dim - 1u;
  if (i00 >= u.half_dim) {
    let a0 = hi[i00 & m]; let a1 = hi[i01 & m]; let a2 = hi[i10 & m]; let a3 = hi[i11 & m];
    hi[i00 & m] = row4(0u, a0, a1, a2, a3);
    hi[i01 & m] = row4(1u, a0, a1, a2, a3);
    hi[i10 & m] = row4(2u, a0, a1, a2, a3);
    hi[i11 & m] = row4(3u, a0, a1, a2, a3);
  } else {
    let a0 = lo[i00 & m]; let a1 = lo[i01 & m]; let a2 = lo[i10 & m]; let a3 = lo[i11 & m];
    lo[i00 & m] = row4(0u, a0, a1, a2, a3);
    lo[i01 & m] = row4(1u, a0, a1, a2, a3);
    lo[i10 & m] = row4(2u, a0, a1, a2, a3);
    lo[i11 & m] = row4(3u, a0, a1, a2, a3);
  }
}
)";
    case GateKernel::Controlled:
      return header(R"(struct Params {
  ctrl_bit: u32, tgt_stride: u32, n_amplitudes: u32, half_dim: u32,
  split_tgt: u32, dispatches_x: u32, pad0: u32, pad1: u32,
  m: array<vec4<f32>, 2>,
};)", buffers) + kApply2 + R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = item_index(gid, u.dispatches_x);
  if (i >= u.n_amplitudes) { return; }
  if ((i & u.ctrl_bit) == 0u || (i & u.tgt_stride) != 0u) { return; }
  let j = i | u.tgt_stride;
  let m = u.half_dim - 1u;
  let oi = i & m;
  let oj = j & m;
  if (u.split_tgt == 1u) {
    let r = apply2(lo[oi], hi[oj]);
    lo[oi] = r[0];
    hi[oj] = r[1];
  } else if (i >= u.half_dim) {
    let r = apply2(hi[oi], hi[oj]);
    hi[oi] = r[0];
    hi[oj] = r[1];
  } else {
    let r = apply2(lo[oi], lo[oj]);
    lo[oi] = r[0];
    lo[oj] = r[1];
  }
}
)";
  }
  return {};
}

std::string gate_shader_kn(GateKernel kind, std::uint32_t k) {
  std::string buffers;
  for (std::uint32_t b = 0; b < k; ++b) {
    buffers += fmt::format("@group(0) @binding({0}) var<storage, read_write> s{0}: array<vec2<f32>>;\n", b);
  }
  buffers += fmt::format("@group(0) @binding({}) var<uniform> u: Params;\n", k);
  std::string load_cases;
  std::string store_cases;
  for (std::uint32_t b = 0; b < k; ++b) {
    load_cases += fmt::format("    case {0}u: {{ r = s{0}[o]; }}\n", b);
    store_cases += fmt::format("    case {0}u: {{ s{0}[o] = v; }}\n", b);
  }
  // A buffer number outside 0 … K−1 reads 0 and writes nothing.
  const std::string access = fmt::format(R"(
fn load(idx: u32) -> vec2<f32> {{
  let b = idx >> u.offset_bits;
  let o = idx & u.offset_mask;
  var r = vec2<f32>(0.0, 0.0);
  switch b {{
{}    default: {{ }}
  }}
  return r;
}}
fn store(idx: u32, v: vec2<f32>) {{
  let b = idx >> u.offset_bits;
  let o = idx & u.offset_mask;
  switch b {{
{}    default: {{ }}
  }}
}}
)",
                                         load_cases, store_cases);
  switch (kind) {
    case GateKernel::Single: {
      // For K = 32 the n_amplitudes slot holds the pair count (2^32 does not fit).
      const std::string bound = k == 32 ? "u.n_amplitudes" : "u.n_amplitudes / 2u";
      return header(R"(struct Params {
  qubit_stride: u32, n_amplitudes: u32, offset_bits: u32, offset_mask: u32,
  dispatches_x: u32, pad0: u32, pad1: u32, pad2: u32,
  m: array<vec4<f32>, 2>,
};)", buffers) + kApply2 + access + fmt::format(R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {{
  let p = item_index(gid, u.dispatches_x);
  if (p >= {}) {{ return; }}
  let stride = u.qubit_stride;
  let i = (p / stride) * 2u * stride + (p % stride);
  let j = i + stride;
  let r = apply2(load(i), load(j));
  store(i, r[0]);
  store(j, r[1]);
}}
)",
                                                                                bound);
    }
    case GateKernel::Two:
      return header(R"(struct Params {
  bit0: u32, bit1: u32, n_amplitudes: u32, mask_lo: u32,
  mask_mid: u32, mask_hi: u32, n_groups: u32, offset_bits: u32,
  offset_mask: u32, dispatches_x: u32, pad0: u32, pad1: u32,
  pad2: u32, pad3: u32, pad4: u32, pad5: u32,
  m: array<vec4<f32>, 8>,
};)", buffers) + kApply4 + access + R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let k = item_index(gid, u.dispatches_x);
  if (k >= u.n_groups) { return; }
  let i00 = group_base(k);
  let i01 = i00 | u.bit0;
  let i10 = i00 | u.bit1;
  let i11 = i01 | u.bit1;
  let a0 = load(i00); let a1 = load(i01); let a2 = load(i10); let a3 = load(i11);
  store(i00, row4(0u, a0, a1, a2, a3));
  store(i01, row4(1u, a0, a1, a2, a3));
  store(i10, row4(2u, a0, a1, a2, a3));
  store(i11, row4(3u, a0, a1, a2, a3));
}
)";
    case GateKernel::Controlled:
      return header(R"(struct Params {
  ctrl_bit: u32, tgt_stride: u32, n_amplitudes: u32, offset_bits: u32,
  offset_mask: u32, dispatches_x: u32, pad0: u32, pad1: u32,
  m: array<vec4<f32>, 2>,
};)", buffers) + kApply2 + access + R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = item_index(gid, u.dispatches_x);
  if (i >= u.n_amplitudes) { return; }
  if ((i & u.ctrl_bit) == 0u || (i & u.tgt_stride) != 0u) { return; }
  let j = i | u.tgt_stride;
  let r = apply2(load(i), load(j));
  store(i, r[0]);
  store(j, r[1]);
}
)";
  }
  return {};
}

namespace {

// Partial sums of one workgroup of 64 values; only groups that own a partial write one (the 2-D
// dispatch launches surplus groups past the last amplitude).
std::string reduction_shader(std::string_view record, std::string_view value) {
  return header(record, R"(@group(0) @binding(0) var<storage, read> state: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read_write> partial: array<f32>;
@group(0) @binding(2) var<uniform> u: Params;
var<workgroup> acc: array<f32, 64>;
)") + fmt::format(R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(local_invocation_index) lid: u32,
        @builtin(workgroup_id) wg: vec3<u32>,
        @builtin(num_workgroups) nwg: vec3<u32>) {{
  let i = item_index(gid, u.dispatches_x);
  var v = 0.0;
  if (i < u.n_amplitudes) {{
    let a = state[i];
    v = {};
  }}
  acc[lid] = v;
  workgroupBarrier();
  for (var s = 32u; s > 0u; s = s >> 1u) {{
    if (lid < s) {{ acc[lid] = acc[lid] + acc[lid + s]; }}
    workgroupBarrier();
  }}
  let g = wg.x + wg.y * nwg.x;
  if (lid == 0u && g < (u.n_amplitudes + 63u) / 64u) {{ partial[g] = acc[0]; }}
}}
)",
                    value);
}

}  // namespace

std::string norm_reduction_shader() {
  return reduction_shader("struct Params { n_amplitudes: u32, dispatches_x: u32, pad0: u32, pad1: u32, };",
                          "a.x * a.x + a.y * a.y");
}

std::string qubit_prob_reduction_shader() {
  return reduction_shader(
      "struct Params { n_amplitudes: u32, target_bit: u32, dispatches_x: u32, pad0: u32, };",
      "select(a.x * a.x + a.y * a.y, 0.0, (i & u.target_bit) != 0u)");
}

std::string collapse_shader() {
  return header(R"(struct Params {
  target_bit: u32, outcome: u32, n_amplitudes: u32, inv_sqrt_prob: f32,
  dispatches_x: u32, pad0: u32, pad1: u32, pad2: u32,
};)",
                "@group(0) @binding(0) var<storage, read_write> state: array<vec2<f32>>;\n"
                "@group(0) @binding(1) var<uniform> u: Params;\n") +
         R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = item_index(gid, u.dispatches_x);
  if (i >= u.n_amplitudes) { return; }
  let bit = select(0u, 1u, (i & u.target_bit) != 0u);
  if (bit == u.outcome) {
    state[i] = state[i] * u.inv_sqrt_prob;
  } else {
    state[i] = vec2<f32>(0.0, 0.0);
  }
}
)";
}

std::string philox_wgsl_functions() {
  // The high half of a 32x32-bit product from 16-bit halves (WGSL has no 64-bit integers).
  return R"(
fn mulhi32(a: u32, b: u32) -> u32 {
  let a_lo = a & 0xFFFFu;
  let a_hi = a >> 16u;
  let b_lo = b & 0xFFFFu;
  let b_hi = b >> 16u;
  let lolo = a_lo * b_lo;
  let lohi = a_lo * b_hi;
  let hilo = a_hi * b_lo;
  let hihi = a_hi * b_hi;
  let cross = (lolo >> 16u) + (lohi & 0xFFFFu) + (hilo & 0xFFFFu);
  return hihi + (lohi >> 16u) + (hilo >> 16u) + (cross >> 16u);
}
fn philox_round(c: vec4<u32>, k: vec2<u32>) -> vec4<u32> {
  let m0 = 0xD2511F53u;
  let m1 = 0xCD9E8D57u;
  return vec4<u32>(mulhi32(m1, c.z) ^ c.y ^ k.x, m1 * c.z, mulhi32(m0, c.x) ^ c.w ^ k.y, m0 * c.x);
}
fn philox4x32_10(ctr: vec4<u32>, key: vec2<u32>) -> vec4<u32> {
  var c = ctr;
  var k = key;
  c = philox_round(c, k);
  for (var r = 1u; r < 10u; r = r + 1u) {
    k = k + vec2<u32>(0x9E3779B9u, 0xBB67AE85u);
    c = philox_round(c, k);
  }
  return c;
}
)";
}

std::string philox_shader() {
  return std::string(R"(struct Params { count: u32, seed_lo: u32, seed_hi: u32, pad0: u32, };
@group(0) @binding(0) var<storage, read_write> result: array<f32>;
@group(0) @binding(1) var<uniform> u: Params;
)") + philox_wgsl_functions() +
         R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = gid.x;
  let base = 4u * g;
  if (base >= u.count) { return; }
  let w = philox4x32_10(vec4<u32>(g, 0u, 0u, 0u), vec2<u32>(u.seed_lo, u.seed_hi));
  for (var j = 0u; j < 4u; j = j + 1u) {
    if (base + j < u.count) { result[base + j] = f32(w[j] >> 8u) * (1.0 / 16777216.0); }
  }
}
)";
}

}  // namespace orvek::gpu
