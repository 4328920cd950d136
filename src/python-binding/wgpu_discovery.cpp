// Tells the GPU loader where the installed `wgpu` Python package keeps wgpu-native. Looked up
// with the interpreter lock held the first time a GPU backend is requested; the package is
// located without importing it (importing it does not load the library either). The lookup can
// give the lock away (finding a package imports), so another thread may arrive meanwhile: it looks
// up too rather than start its run before the location is known. Only a finished lookup counts.
#include <atomic>
#include <string>

#include "gpu/loader.h"
#include "python-binding/bindings.h"

namespace orvek::binding {

namespace {

void look_up_wgpu_package() {
  try {
    py::object found = py::module_::import("importlib.util").attr("find_spec")("wgpu");
    if (found.is_none()) return;
    py::object locations = found.attr("submodule_search_locations");
    if (locations.is_none()) return;
    for (py::handle folder : locations) {
      gpu::set_wgpu_package_resources(py::str(folder).cast<std::string>() + "/resources");
      return;
    }
  } catch (const py::error_already_set&) {
    // No usable package: the loader keeps its other candidates and reports what it tried.
  }
}

}  // namespace

void note_wgpu_package_location() {
  static std::atomic<bool> looked{false};
  if (looked.load(std::memory_order_acquire)) return;
  look_up_wgpu_package();
  looked.store(true, std::memory_order_release);
}

}  // namespace orvek::binding
