#include "simulator/methods.h"

#include <array>
#include <cstddef>

#include "gpu/wgpu_backend/density.h"
#include "gpu/wgpu_backend/statevector.h"
#include "simulator/sparse_path.h"
#include "sparse/sparse_state.h"
#include "support/error.h"

namespace orvek::sim {

namespace {

constexpr std::array kFeatureNames{
    FeatureName{kFeatureNoise, "noise"},
    FeatureName{kFeatureNoise2, "two_qubit_noise"},
    FeatureName{kFeatureMidCircuitMeasurement, "mid_circuit_measurement"},
    FeatureName{kFeatureReset, "reset"},
    FeatureName{kFeatureControlFlow, "control_flow"},
    FeatureName{kFeatureUnitaries, "unitaries"},
    FeatureName{kFeatureThreeQubitGates, "three_qubit_gates"},
};

constexpr std::uint32_t kBoth = kPrecisionBitF64 | kPrecisionBitF32;
// Noise of either arity and the dynamic instructions: what every trajectory or mixed-state path runs.
constexpr std::uint32_t kDynamic =
    kFeatureNoise | kFeatureNoise2 | kFeatureMidCircuitMeasurement | kFeatureReset | kFeatureControlFlow;
constexpr std::uint32_t kAll = kDynamic | kFeatureUnitaries | kFeatureThreeQubitGates;

constexpr std::string_view kStatevectorAliases[] = {"cpu"};
constexpr std::string_view kDensityAliases[] = {"density"};
constexpr std::string_view kWgpuAliases[] = {"wgpu_statevector"};
constexpr std::string_view kWgpuDensityAliases[] = {"wgpu_density"};
constexpr std::string_view kCudaAliases[] = {"custatevec", "cuda_statevector"};
constexpr std::string_view kMpsAliases[] = {"mps_statevector"};
constexpr std::string_view kSparseAliases[] = {"sparse_statevector"};
constexpr std::string_view kMpsOptions[] = {"max_bond_dim", "trunc_threshold"};
constexpr std::string_view kSparseOptions[] = {"sparse_max_entries", "sparse_epsilon"};

constexpr std::span<const std::string_view> kNone{};

// In the order of BackendKind; the primary names in this order make the unknown-backend text.
// The wgpu density path hands circuits with two-qubit channels to the CPU in single precision, so
// it runs them too; it has no dynamic path. The GPU state-vector path decomposes nothing: ccx and
// cswap are refused there (the GPU MPS applies ccx through its own decomposition).
const MethodInfo kMethods[] = {
    {BackendKind::CpuStatevector, "statevector", kStatevectorAliases, kBoth, true, kAll, std::nullopt, std::nullopt,
     kNone, "statevector", MethodDevice::Cpu, true},
    {BackendKind::CpuDensity, "density_matrix", kDensityAliases, kBoth, true, kDynamic | kFeatureThreeQubitGates,
     std::nullopt, std::nullopt, kNone, "density_matrix", MethodDevice::Cpu, true},
    {BackendKind::WgpuStatevector, "wgpu", kWgpuAliases, kPrecisionBitF32, false, kDynamic, std::nullopt,
     gpu::kMaxStatevectorQubits, kNone, "statevector", MethodDevice::Wgpu, true},
    {BackendKind::WgpuDensity, "wgpu_density_matrix", kWgpuDensityAliases, kPrecisionBitF32, false,
     kFeatureNoise | kFeatureNoise2, std::nullopt, gpu::kMaxDensityQubits, kNone, "density_matrix",
     MethodDevice::Wgpu, true},
    {BackendKind::Cuda, "cuda", kCudaAliases, 0, false, 0, std::nullopt, std::nullopt, kNone, "", MethodDevice::Cuda,
     false},
    {BackendKind::CpuMps, "mps", kMpsAliases, kBoth, true, kDynamic | kFeatureThreeQubitGates, std::nullopt,
     std::nullopt, kMpsOptions, "mps", MethodDevice::Cpu, true},
    {BackendKind::WgpuMps, "wgpu_mps", kNone, kPrecisionBitF32, false, kDynamic | kFeatureThreeQubitGates,
     std::nullopt, std::nullopt, kMpsOptions, "mps", MethodDevice::Wgpu, true},
    {BackendKind::Sparse, "sparse", kSparseAliases, kPrecisionBitF64, false, kAll, kSparseMaxUnitaryQubits,
     sparse::kMaxQubits, kSparseOptions, "sparse", MethodDevice::Cpu, true},
};

constexpr std::size_t kKinds = static_cast<std::size_t>(BackendKind::Sparse) + 1;
static_assert(std::size(kMethods) == kKinds, "one method record per backend kind");

}  // namespace

std::span<const FeatureName> feature_names() { return kFeatureNames; }

std::span<const MethodInfo> methods() { return kMethods; }

const MethodInfo& method_info(BackendKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  if (i >= kKinds || kMethods[i].kind != kind) abort_with("method_info: backend kind without its record");
  return kMethods[i];
}

std::optional<BackendKind> backend_for_text(std::string_view text) {
  for (const MethodInfo& m : kMethods) {
    if (text == m.name) return m.kind;
    for (std::string_view alias : m.aliases) {
      if (text == alias) return m.kind;
    }
  }
  return std::nullopt;
}

std::string unknown_backend_message(std::string_view quoted_input) {
  std::string text = "backend 는 ";
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    if (i > 0) text += " / ";
    text += '\'';
    text += kMethods[i].name;
    text += '\'';
  }
  text += " 여야 합니다 (입력: ";
  text += quoted_input;
  text += ')';
  return text;
}

std::string_view precision_name(Precision p) { return p == Precision::F64 ? "f64" : "f32"; }

}  // namespace orvek::sim
