"""OpenQASM written by another tool: circuits from Qiskit's circuit library, exported with its
qasm2 / qasm3 writers, must import and give the state vector Qiskit's own Statevector gives.
Qiskit is a test-only dependency; without it these tests are skipped."""

import numpy as np
import pytest

import orvek_sim.kelvo_python as k

qiskit = pytest.importorskip("qiskit")
from qiskit import qasm2, qasm3  # noqa: E402
from qiskit.circuit.library import QFT, EfficientSU2, QuantumVolume, RealAmplitudes, TwoLocal  # noqa: E402
from qiskit.circuit.random import random_circuit  # noqa: E402
from qiskit.quantum_info import Statevector  # noqa: E402

# Several library classes used here are deprecated in recent Qiskit releases but still present.
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def bound(circuit, seed):
    if circuit.num_parameters == 0:
        return circuit
    rng = np.random.default_rng(seed)
    return circuit.assign_parameters(rng.uniform(-3, 3, circuit.num_parameters))


def ours(text):
    return k.run(k.Circuit.from_qasm(text), shots=0).statevector()


def assert_equal_up_to_phase(got, want):
    overlap = np.vdot(want, got)
    assert abs(abs(overlap) - 1) < 1e-9
    np.testing.assert_allclose(got * np.conj(overlap) / abs(overlap), want, atol=1e-9)


def test_qft8_qasm2_matches_qiskit_exactly():
    circuit = QFT(8)
    want = Statevector(circuit).data
    np.testing.assert_allclose(ours(qasm2.dumps(circuit)), want, atol=1e-10)


def test_qft8_after_preparation_matches():
    # A non-trivial input state, so the QFT's action (not just |0...0>) is compared.
    prep = qiskit.QuantumCircuit(8)
    for q in range(8):
        prep.ry(0.3 * (q + 1), q)
        prep.rz(-0.2 * q, q)
    circuit = prep.compose(QFT(8))
    want = Statevector(circuit).data
    np.testing.assert_allclose(ours(qasm2.dumps(circuit)), want, atol=1e-10)
    np.testing.assert_allclose(ours(qasm3.dumps(circuit)), want, atol=1e-10)


LIBRARY = {
    "inverse_qft5": lambda: QFT(5).inverse(),
    "efficient_su2": lambda: bound(EfficientSU2(4, reps=2), 1),
    "real_amplitudes": lambda: bound(RealAmplitudes(4, reps=3), 2),
    "two_local_crx": lambda: bound(TwoLocal(4, ["ry", "rz"], "crx", reps=2), 3),
    "two_local_cz": lambda: bound(TwoLocal(5, ["rx", "h"], "cz", entanglement="full", reps=1), 4),
}


@pytest.mark.parametrize("name", sorted(LIBRARY))
@pytest.mark.parametrize("version", ["qasm2", "qasm3"])
def test_library_circuits_match_qiskit(name, version):
    circuit = LIBRARY[name]()
    text = (qasm2 if version == "qasm2" else qasm3).dumps(circuit)
    want = Statevector(circuit).data
    np.testing.assert_allclose(ours(text), want, atol=1e-10)


def test_quantum_volume_qasm2_matches_up_to_global_phase():
    # qasm2 gate definitions cannot carry the phases of Qiskit's unitary synthesis.
    circuit = QuantumVolume(5, seed=3)
    assert_equal_up_to_phase(ours(qasm2.dumps(circuit)), Statevector(circuit).data)


# Seeds whose random circuits avoid xx_plus_yy / xx_minus_yy: Qiskit writes those with two
# parameters (theta, beta), while the built-in library here takes one.
@pytest.mark.parametrize("seed", [1, 2, 4, 5])
@pytest.mark.parametrize("version", ["qasm2", "qasm3"])
def test_random_circuits_match_qiskit(seed, version):
    circuit = random_circuit(5, 6, seed=seed, max_operands=3)
    text = (qasm2 if version == "qasm2" else qasm3).dumps(circuit)
    np.testing.assert_allclose(ours(text), Statevector(circuit).data, atol=1e-10)


@pytest.mark.parametrize("seed", range(3))
def test_our_export_reads_in_qiskit(seed):
    # The other direction: our 2.0 text, read by Qiskit's qasm2 reader, gives our state.
    rng = np.random.default_rng(seed)
    c = k.Circuit(4)
    for _ in range(30):
        a, b = (int(x) for x in rng.choice(4, 2, replace=False))
        kind = rng.integers(5)
        if kind == 0:
            c.h(a)
        elif kind == 1:
            c.cx(a, b)
        elif kind == 2:
            c.rz(float(rng.uniform(-3, 3)), a)
        elif kind == 3:
            c.cp(float(rng.uniform(-3, 3)), a, b)
        else:
            c.u(*(float(x) for x in rng.uniform(-3, 3, 3)), a)
    theirs = qasm2.loads(c.to_qasm("2.0"), custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
    np.testing.assert_allclose(Statevector(theirs).data, k.run(c, shots=0).statevector(), atol=1e-10)


@pytest.mark.parametrize("version", ["qasm2", "qasm3"])
def test_conditional_circuit_from_qiskit(version):
    # Feed-forward: q1 is flipped exactly when the measured c equals 1, so only 00 and 11 occur.
    qc = qiskit.QuantumCircuit(2, 2)
    qc.h(0)
    qc.measure(0, 0)
    with qc.if_test((qc.cregs[0], 1)):
        qc.x(1)
    qc.measure(1, 1)
    text = (qasm2 if version == "qasm2" else qasm3).dumps(qc)
    counts = k.run(k.Circuit.from_qasm(text), shots=2000, seed=5).counts()
    assert set(counts) == {"00", "11"}
    assert sum(counts.values()) == 2000
    assert min(counts.values()) > 800
