// Tells the GPU loader where the installed `wgpu` Python package keeps wgpu-native. Looked up
// once per process, with the interpreter lock held, the first time a GPU backend is requested;
// the package is located without importing it (importing it does not load the library either).
#include <mutex>
#include <string>

#include "gpu/loader.h"
#include "python-binding/bindings.h"

namespace orvek::binding {

void note_wgpu_package_location() {
  static bool looked = false;
  if (looked) return;
  looked = true;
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

}  // namespace orvek::binding
