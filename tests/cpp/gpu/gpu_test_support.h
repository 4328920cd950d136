#pragma once
// Shared by the GPU suites: points the loader at the wgpu-native library of the project's
// virtual environment (unless WGPU_LIB_PATH names one), gives Mesa a runtime folder, and holds an
// independent host reference for the kernels (plain loops in double precision).
#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gpu/loader.h"
#include "gpu/wgpu_backend/ops.h"
#include "gpu/wgpu_backend/statevector.h"

namespace orvek::gpu::testing {

inline void prepare_wgpu_environment() {
  static bool done = false;
  if (done) return;
  done = true;
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    const auto dir = std::filesystem::temp_directory_path() / "orvek-xdg-runtime";
    std::filesystem::create_directories(dir);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 0);
  }
  if (std::getenv("WGPU_LIB_PATH") != nullptr) return;
#ifdef ORVEK_SOURCE_DIR
  const std::filesystem::path lib_root = std::filesystem::path(ORVEK_SOURCE_DIR) / ".venv" / "lib";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(lib_root, ec)) {
    const auto resources = entry.path() / "site-packages" / "wgpu" / "resources";
    if (std::filesystem::exists(resources / "libwgpu_native-release.so")) {
      set_wgpu_package_resources(resources.string());
      return;
    }
  }
#endif
}

// The shared backend of the whole test binary (the process-wide cache).
inline const WgpuStatevectorBackend& backend() {
  prepare_wgpu_environment();
  static std::shared_ptr<WgpuStatevectorBackend> b = [] {
    auto made = cached_wgpu_statevector_backend();
    if (!made) {
      ADD_FAILURE() << made.error().text();
      return std::shared_ptr<WgpuStatevectorBackend>();
    }
    return *made;
  }();
  if (!b) throw std::runtime_error("no GPU backend");
  return *b;
}

using cd = std::complex<double>;

inline std::vector<cd> to_double(const std::vector<Complex32>& v) { return {v.begin(), v.end()}; }

// Reference semantics of the ops, straight from their definition.
inline void reference_apply(std::vector<cd>& s, const WgpuOp& op) {
  const std::uint64_t len = s.size();
  if (const auto* a = std::get_if<op::Single>(&op)) {
    const std::uint64_t bit = std::uint64_t{1} << a->target;
    for (std::uint64_t i = 0; i < len; ++i) {
      if (i & bit) continue;
      const cd x = s[i], y = s[i | bit];
      s[i] = cd(a->m[0]) * x + cd(a->m[1]) * y;
      s[i | bit] = cd(a->m[2]) * x + cd(a->m[3]) * y;
    }
  } else if (const auto* t = std::get_if<op::Two>(&op)) {
    const std::uint64_t b0 = std::uint64_t{1} << t->q0, b1 = std::uint64_t{1} << t->q1;
    for (std::uint64_t i = 0; i < len; ++i) {
      if ((i & b0) || (i & b1)) continue;
      const std::uint64_t idx[4] = {i, i | b0, i | b1, i | b0 | b1};
      cd in[4];
      for (int c = 0; c < 4; ++c) in[c] = s[idx[c]];
      for (int r = 0; r < 4; ++r) {
        cd acc = 0;
        for (int c = 0; c < 4; ++c) acc += cd(t->m[r * 4 + c]) * in[c];
        s[idx[r]] = acc;
      }
    }
  } else {
    const auto& c = std::get<op::Controlled1q>(op);
    const std::uint64_t cb = std::uint64_t{1} << c.ctrl, tb = std::uint64_t{1} << c.tgt;
    for (std::uint64_t i = 0; i < len; ++i) {
      if (!(i & cb) || (i & tb)) continue;
      const cd x = s[i], y = s[i | tb];
      s[i] = cd(c.m[0]) * x + cd(c.m[1]) * y;
      s[i | tb] = cd(c.m[2]) * x + cd(c.m[3]) * y;
    }
  }
}

// A random unitary-ish matrix is not needed: any complex entries exercise the arithmetic.
template <std::size_t N>
std::array<Complex32, N> random_matrix(std::mt19937_64& rng) {
  std::normal_distribution<float> g(0.0f, 0.5f);
  std::array<Complex32, N> m;
  for (auto& x : m) x = Complex32(g(rng), g(rng));
  return m;
}

inline std::vector<Complex32> random_state(std::uint32_t n, std::mt19937_64& rng) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<Complex32> s(std::size_t{1} << n);
  double norm = 0;
  for (auto& a : s) {
    a = Complex32(g(rng), g(rng));
    norm += std::norm(std::complex<double>(a));
  }
  const float k = static_cast<float>(1.0 / std::sqrt(norm));
  for (auto& a : s) a *= k;
  return s;
}

inline double max_abs_diff(const std::vector<Complex32>& got, const std::vector<cd>& want) {
  double worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(cd(got[i]) - want[i]));
  return worst;
}

}  // namespace orvek::gpu::testing
