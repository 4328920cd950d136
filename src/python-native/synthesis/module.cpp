// orvek_sim._synthesis: exact decomposition of a unitary matrix into U and CX gates, for
// orvek_sim.decompose_unitary (python/orvek_sim/decompose.py checks and wraps the result).
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <vector>

#include "support/error.h"
#include "transpiler/synthesis.h"

namespace py = pybind11;

namespace {

// Returns ([(name, params, qubits), ...], global_phase); raises ValueError for matrices the
// synthesis refuses (its message says why).
py::tuple synthesize(py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast> matrix) {
  if (matrix.ndim() != 2 || matrix.shape(0) != matrix.shape(1))
    throw py::value_error("decompose_unitary: matrix must be square (2-D, 2^k × 2^k)");
  std::vector<std::complex<double>> m(matrix.data(), matrix.data() + matrix.size());
  orvek::circuit::Circuit c;
  {
    auto res = orvek::transpiler::synthesize_unitary(m);
    if (!res) throw py::value_error("decompose_unitary: " + res.error());
    c = std::move(*res);
  }
  py::list gates;
  for (const auto& ins : c.instructions) {
    const auto& g = *ins.get_if<orvek::circuit::ApplyGate>();
    if (g.gate.kind == orvek::core::GateKind::CNOT) {
      gates.append(py::make_tuple("cx", py::tuple(), py::make_tuple(g.targets[0], g.targets[1])));
    } else {
      gates.append(py::make_tuple("u", py::make_tuple(g.gate.params[0], g.gate.params[1], g.gate.params[2]),
                                  py::make_tuple(g.targets[0])));
    }
  }
  return py::make_tuple(gates, c.global_phase);
}

}  // namespace

PYBIND11_MODULE(_synthesis, m) {
  m.doc() = "Exact synthesis of unitary matrices into U and CX gates (used by orvek_sim.decompose_unitary).";
  m.def("synthesize", &synthesize, py::arg("matrix"),
        "synthesize(matrix) -> (gates, global_phase): gates are ('u', (theta, phi, lambda), (q,)) and "
        "('cx', (), (control, target)), qubit j being bit j of the matrix index.");
  m.attr("max_qubits") = orvek::transpiler::kMaxSynthesisQubits;
}
