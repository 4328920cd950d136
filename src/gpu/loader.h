#pragma once
// Locates and opens wgpu-native at run time. The module imports and every CPU method works without
// the library; the first GPU run opens it, and a missing or wrong library is a GpuError.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "gpu/error.h"
#include "gpu/wgpu_api.h"

namespace orvek::gpu {

// The wgpu-native release this build's headers describe (major << 24 | minor << 16 | patch << 8 | build).
inline constexpr std::uint32_t kExpectedWgpuVersion = 0x1D000101;  // 29.0.1.1

// An explicit library file to use instead of searching; empty restores the search.
void set_wgpu_library_path(std::string path);
// The `resources` folder of the installed `wgpu` Python package (found by the binding layer);
// its libwgpu_native-release.so is tried after an explicit path and WGPU_LIB_PATH.
void set_wgpu_package_resources(std::string folder);

// The files the loader tries, in order: the explicit path alone when set; else WGPU_LIB_PATH
// alone when set (the variable wgpu itself honours, with the same precedence); else the package
// folder, the `wgpu` package beside this module's own package, and the plain library name on the
// system path.
std::vector<std::string> wgpu_library_candidates();

// The loaded API. Opens the library on first success and keeps it for the life of the process;
// a failure is not remembered. DeviceCreation when no candidate opens, a symbol is missing or
// the version's major differs from the headers'.
std::expected<const WgpuApi*, GpuError> load_wgpu();

// "29.0.1.1" from a packed version number.
std::string version_text(std::uint32_t packed);

}  // namespace orvek::gpu
