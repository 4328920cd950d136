// Empty default definitions of the registration hooks that other binding files provide. Each is
// weak: a file defining the same function normally (without the attribute) replaces it at link
// time, so module.cpp calls every hook unconditionally and never changes when a family of
// methods or functions is added. See bindings.h for the order in which the hooks run.
#include "python-binding/bindings.h"

namespace orvek::binding {

__attribute__((weak)) void register_circuit_control_flow(py::module_&, py::class_<PyCircuit>&) {}
__attribute__((weak)) void register_circuit_transpile(py::module_&, py::class_<PyCircuit>&) {}
__attribute__((weak)) void register_circuit_qasm(py::module_&, py::class_<PyCircuit>&) {}
__attribute__((weak)) void register_noise(py::module_&, py::class_<PyCircuit>&) {}
__attribute__((weak)) void register_tensornet_entry_points(py::module_&) {}
__attribute__((weak)) void register_stabilizer_entry_points(py::module_&) {}
__attribute__((weak)) void register_clifford_t_entry_points(py::module_&) {}
__attribute__((weak)) void register_camps_entry_points(py::module_&) {}
__attribute__((weak)) void register_tensornet_batch_entry_point(py::module_&) {}

}  // namespace orvek::binding
