"""The Qiskit backend beside Qiskit Aer: Aer's save instructions (states to 1e-10, on subsets of
qubits and in the middle of circuits), Aer's method names, a target that depends on the method
(what a method cannot run is left for transpile to decompose), and the result metadata."""

import numpy as np
import pytest

pytest.importorskip("qiskit")
pytest.importorskip("qiskit_aer")

from qiskit import QuantumCircuit, transpile  # noqa: E402
from qiskit.circuit.library import QFTGate  # noqa: E402
from qiskit.quantum_info import DensityMatrix, SparsePauliOp, Statevector, partial_trace  # noqa: E402
from qiskit_aer import AerSimulator  # noqa: E402
from qiskit_aer.library import (  # noqa: E402
    SaveAmplitudes,
    SaveAmplitudesSquared,
    SaveDensityMatrix,
    SaveExpectationValue,
    SaveExpectationValueVariance,
    SaveProbabilities,
    SaveProbabilitiesDict,
    SaveStatevector,
)

from orvek_sim.qiskit import OrvekBackend, OrvekConversionError  # noqa: E402


def rotations(n=4):
    qc = QuantumCircuit(n, n)
    for q in range(n):
        qc.ry(0.3 + 0.4 * q, q)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    qc.rz(0.7, n - 1)
    qc.cp(0.9, n - 1, 0)
    qc.sx(1)
    return qc


def with_saves(qc):
    qc = qc.copy()
    qc.append(SaveStatevector(qc.num_qubits, label="sv"), qc.qubits)
    qc.append(SaveProbabilities(2, label="p31"), [3, 1])
    qc.append(SaveProbabilitiesDict(2, label="pd"), [0, 2])
    qc.append(SaveDensityMatrix(2, label="rho20"), [2, 0])
    qc.append(SaveExpectationValue(SparsePauliOp(["XZ", "YY"], [0.5, -1.5]), label="e"), [1, 3])
    qc.append(SaveExpectationValueVariance(SparsePauliOp(["ZZX", "IXI"], [1.0, 0.25]), label="ev"), [0, 2, 3])
    qc.append(SaveAmplitudes(qc.num_qubits, [0, 5, 15], label="amps"), qc.qubits)
    qc.append(SaveAmplitudesSquared(qc.num_qubits, [1, 6], label="amps_sq"), qc.qubits)
    return qc


def compare(ours, theirs, keys):
    for key in keys:
        a, b = ours[key], theirs[key]
        if isinstance(a, dict):
            assert set(a) == set(b), key
            for k in a:
                assert abs(a[k] - b[k]) < 1e-10, (key, k)
        else:
            np.testing.assert_allclose(np.asarray(a), np.asarray(b), atol=1e-10, err_msg=key)


KEYS = ["sv", "p31", "pd", "rho20", "e", "ev", "amps", "amps_sq"]


@pytest.mark.parametrize("method, aer_method", [("statevector", "statevector"), ("automatic", "automatic"),
                                                ("mps", "matrix_product_state")])
def test_save_instructions_agree_with_aer(method, aer_method):
    qc = with_saves(rotations())
    qc.measure(range(4), range(4))
    ours = OrvekBackend(method=method).run(qc, shots=10, seed_simulator=1).result().data(0)
    theirs = AerSimulator(method=aer_method).run(qc, shots=10, seed_simulator=1).result().data(0)
    compare(ours, theirs, KEYS)


def test_density_matrix_method_saves_its_state():
    qc = rotations()
    for key, cls in (("rho", SaveDensityMatrix), ("p", SaveProbabilities)):
        qc.append(cls(2, label=key), [1, 2])
    qc.append(SaveExpectationValue(SparsePauliOp(["ZX"]), label="e"), [0, 3])
    ours = OrvekBackend(method="density_matrix").run(qc, shots=1).result().data(0)
    theirs = AerSimulator(method="density_matrix").run(qc, shots=1).result().data(0)
    compare(ours, theirs, ["rho", "p", "e"])
    qc.append(SaveStatevector(4), qc.qubits)
    with pytest.raises(OrvekConversionError, match="save_statevector needs a method that keeps the state vector"):
        OrvekBackend(method="density_matrix").run(qc, shots=1)


def test_saves_in_the_middle_see_the_state_there():
    qc = QuantumCircuit(3)
    qc.h(0)
    qc.append(SaveStatevector(3, label="first"), qc.qubits)
    qc.cx(0, 1)
    qc.ry(0.4, 2)
    qc.append(SaveStatevector(3, label="second"), qc.qubits)
    qc.h(2)
    data = OrvekBackend().run(qc, shots=0).result().data(0)
    plus = np.zeros(8, dtype=complex)
    plus[0] = plus[1] = 1 / np.sqrt(2)
    np.testing.assert_allclose(np.asarray(data["first"]), plus, atol=1e-12)
    bell_ry = np.kron([np.cos(0.2), np.sin(0.2)], [1 / np.sqrt(2), 0, 0, 1 / np.sqrt(2)])  # qubit 2 leftmost
    np.testing.assert_allclose(np.asarray(data["second"]), bell_ry, atol=1e-12)


def test_statevector_of_a_subset_of_qubits():
    qc = QuantumCircuit(3)
    qc.h(0)
    qc.cx(0, 2)
    qc.ry(0.8, 1)  # qubit 1 is not entangled with the others
    qc.append(SaveStatevector(1, label="q1"), [1])
    qc.append(SaveStatevector(3, label="permuted"), [2, 0, 1])
    data = OrvekBackend().run(qc, shots=0).result().data(0)
    v = np.asarray(data["q1"])
    np.testing.assert_allclose(np.abs(v), [np.cos(0.4), np.sin(0.4)], atol=1e-12)
    full = Statevector(qc.remove_final_measurements(inplace=False).copy_empty_like()).data  # |000>
    assert full.shape == (8,)
    # qubit order of the listed qubits: bit j of the index is the j-th listed qubit
    reference = Statevector.from_instruction(_gates_only(qc)).data.reshape(2, 2, 2)  # axes q2, q1, q0
    permuted = np.transpose(reference, (1, 0, 2)).reshape(-1)  # listed [2, 0, 1]: axes q1, q0, q2
    np.testing.assert_allclose(np.asarray(data["permuted"]), permuted, atol=1e-12)
    entangled = QuantumCircuit(2)
    entangled.h(0)
    entangled.cx(0, 1)
    entangled.append(SaveStatevector(1), [0])
    with pytest.raises(OrvekConversionError, match="entangled with the others"):
        OrvekBackend().run(entangled, shots=0)


def _gates_only(qc):
    out = qc.copy_empty_like()
    for ins in qc.data:
        if not ins.operation.name.startswith("save"):
            out.append(ins)
    return out


def test_saves_after_measurements_and_on_tableaux_are_refused():
    qc = QuantumCircuit(2, 1)
    qc.h(0)
    qc.measure(0, 0)
    qc.append(SaveProbabilities(2), qc.qubits)
    with pytest.raises(OrvekConversionError, match="save_probabilities after 'measure' is not supported"):
        OrvekBackend().run(qc, shots=1)
    clifford = QuantumCircuit(2)
    clifford.h(0)
    clifford.append(SaveStatevector(2), clifford.qubits)
    with pytest.raises(OrvekConversionError, match="keeps a state .the stabilizer method keeps none"):
        OrvekBackend(method="stabilizer").run(clifford, shots=1)
    # automatic choice picks a state-keeping method when a state is saved
    data = OrvekBackend().run(clifford, shots=1).result()
    assert data.results[0].metadata["method"] == "statevector"


@pytest.mark.parametrize(
    "method, kept, decomposed",
    [
        ("statevector", {"ccx", "unitary", "if_else", "reset"}, set()),
        ("wgpu", {"cx", "if_else"}, {"ccx", "unitary"}),
        ("density_matrix", {"ccx", "reset"}, {"unitary"}),
        ("stabilizer", {"cx", "h", "s", "reset", "if_else"}, {"ccx", "t", "unitary"}),
        ("extended_stabilizer", {"t", "cx"}, {"ccx", "rx"}),
    ],
)
def test_the_target_depends_on_the_method(method, kept, decomposed):
    names = set(OrvekBackend(method=method).target.operation_names)
    assert kept <= names and not decomposed & names, names


def test_transpile_for_wgpu_decomposes_what_it_cannot_run():
    qc = QuantumCircuit(3)
    qc.h([0, 1])
    qc.ccx(0, 1, 2)
    qc.append(QFTGate(3), [0, 1, 2])
    qc.measure_all()
    backend = OrvekBackend(method="wgpu")
    ops = set(transpile(qc, backend).count_ops())
    assert "ccx" not in ops and "unitary" not in ops
    counts = backend.run(transpile(qc, backend), shots=2000, seed_simulator=5).result().get_counts()
    exact = Statevector.from_instruction(qc.remove_final_measurements(inplace=False)).probabilities_dict()
    for key, p in exact.items():
        n = counts.get(key, 0)
        assert abs(n - 2000 * p) <= 5 * np.sqrt(2000 * p * (1 - p)) + 1


def test_metadata():
    qc = rotations(6)
    qc.measure(range(6), range(6))
    res = OrvekBackend(method="matrix_product_state", max_bond_dim=2).run(qc, shots=10, seed_simulator=2).result()
    meta = res.results[0].metadata
    assert meta["method"] == "mps" and meta["precision"] == "f64" and meta["device"] == "CPU"
    assert meta["max_bond_dim"] == 2 and meta["bond_dimension"] <= 2 and meta["truncation_error"] > 0
    assert meta["time_taken"] >= 0
    res = OrvekBackend(precision="single").run(qc, shots=10, seed_simulator=2).result()
    meta = res.results[0].metadata
    assert meta["precision"] == "f32" and "method_choice" in meta
    res = OrvekBackend(method="statevector", device="GPU").run(qc, shots=10, seed_simulator=2).result()
    meta = res.results[0].metadata
    assert meta["method"] == "wgpu" and meta["device"] == "GPU" and meta["precision"] == "f32"
    with pytest.raises(ValueError, match="device must be 'CPU' or 'GPU'"):
        OrvekBackend(device="TPU").run(qc, shots=1)


def test_partial_trace_reference_is_qiskits():
    # the reduced density matrix of listed qubits [2, 0] against qiskit.quantum_info
    qc = rotations()
    qc.append(SaveDensityMatrix(2, label="r"), [2, 0])
    ours = np.asarray(OrvekBackend().run(qc, shots=0).result().data(0)["r"])
    full = DensityMatrix.from_instruction(_gates_only(qc))
    ref = partial_trace(full, [1, 3]).data  # qubits 0 and 2, qubit 0 least significant
    # listed [2, 0]: bit 0 of the index is qubit 2 -> swap the two qubits of the reference
    swapped = ref.reshape(2, 2, 2, 2).transpose(1, 0, 3, 2).reshape(4, 4)
    np.testing.assert_allclose(ours, swapped, atol=1e-12)
