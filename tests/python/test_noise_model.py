"""Qiskit Aer noise models, kraus and QuantumError instructions on the Qiskit backend, against
Qiskit Aer: density matrices to 1e-10 (noise applied exactly on both sides), counts of the
trajectory methods and readout errors within five standard deviations of the exact distribution
(|count - shots·p| <= 5·sqrt(shots·p·(1-p)) + 1 for every outcome), and the refusals."""

import numpy as np
import pytest

pytest.importorskip("qiskit")
aer = pytest.importorskip("qiskit_aer")

from qiskit import QuantumCircuit  # noqa: E402
from qiskit.quantum_info import Kraus  # noqa: E402
from qiskit_aer import AerSimulator  # noqa: E402
from qiskit_aer.noise import (  # noqa: E402
    NoiseModel,
    ReadoutError,
    amplitude_damping_error,
    depolarizing_error,
    pauli_error,
    phase_damping_error,
)

from orvek_sim.qiskit import OrvekBackend, OrvekConversionError  # noqa: E402


def noise_model():
    nm = NoiseModel()
    nm.add_all_qubit_quantum_error(depolarizing_error(0.08, 1), ["h", "sx"])
    nm.add_quantum_error(amplitude_damping_error(0.3), ["x"], [1])  # only x on qubit 1
    nm.add_all_qubit_quantum_error(phase_damping_error(0.2), ["x"])  # x elsewhere
    # asymmetric on purpose: X on the cx's target only (Qiskit's labels put qubit 0 rightmost)
    nm.add_quantum_error(pauli_error([("XI", 0.25), ("II", 0.75)]), ["cx"], [0, 2])
    nm.add_all_qubit_quantum_error(depolarizing_error(0.05, 2), ["cx"])
    return nm


def circuit(measure=True):
    qc = QuantumCircuit(3, 3)
    qc.h(0)
    qc.x(1)
    qc.x(2)
    qc.cx(0, 2)
    qc.sx(1)
    qc.cx(1, 0)
    if measure:
        qc.measure([0, 1, 2], [0, 1, 2])
    return qc


def aer_density(qc, nm):
    qc = qc.copy()
    qc.save_density_matrix()
    result = AerSimulator(method="density_matrix", noise_model=nm).run(qc, shots=1).result()
    return np.asarray(result.data(0)["density_matrix"])


def ours_density(qc, nm):
    from qiskit_aer.library import SaveDensityMatrix

    qc = qc.copy()
    qc.append(SaveDensityMatrix(qc.num_qubits), qc.qubits)
    result = OrvekBackend(method="density_matrix").run(qc, shots=1, noise_model=nm).result()
    return np.asarray(result.data(0)["density_matrix"])


def assert_counts_follow(counts, probs, shots):
    """`probs`: {key: p}; every key, seen or not, within five standard deviations."""
    assert sum(counts.values()) == shots
    assert set(counts) <= {key for key, p in probs.items() if p > 1e-12}, (counts, probs)
    for key, p in probs.items():
        n = counts.get(key, 0)
        assert abs(n - shots * p) <= 5 * np.sqrt(shots * p * (1 - p)) + 1, (key, n, shots * p)


def distribution(rho, n):
    return {format(i, f"0{n}b"): float(np.real(rho[i, i])) for i in range(2**n)}


def test_gate_errors_give_aers_density_matrix():
    nm = noise_model()
    qc = circuit(measure=False)
    np.testing.assert_allclose(ours_density(qc, nm), aer_density(qc, nm), atol=1e-10)
    # and the noise is really there: without it the state is pure
    rho = ours_density(qc, None)
    assert np.real(np.trace(rho @ rho)) == pytest.approx(1.0, abs=1e-12)
    noisy = ours_density(qc, nm)
    assert np.real(np.trace(noisy @ noisy)) < 0.9


@pytest.mark.parametrize("method", ["statevector", "mps", "sparse", "automatic"])
def test_trajectory_counts_follow_the_exact_distribution(method):
    nm = noise_model()
    shots = 4000
    probs = distribution(aer_density(circuit(measure=False), nm), 3)
    result = OrvekBackend(method=method).run(circuit(), shots=shots, seed_simulator=11, noise_model=nm).result()
    counts = result.get_counts()
    assert_counts_follow(counts, probs, shots)
    meta = result.results[0].metadata
    if meta["method"] != "density_matrix":
        # the Pauli errors (depolarizing, the Pauli error on cx) are drawn before the shots; the
        # damping errors stay channels
        assert meta["noise"] == "trajectories, Pauli errors drawn before each shot"
        assert 1 < meta["pauli_error_draws"] < shots
    again = OrvekBackend(method=method).run(circuit(), shots=shots, seed_simulator=11, noise_model=nm).result()
    assert again.get_counts() == counts


def test_readout_errors_act_on_the_sampled_bits():
    nm = NoiseModel()
    nm.add_all_qubit_readout_error(ReadoutError([[0.9, 0.1], [0.25, 0.75]]))
    nm.add_readout_error(ReadoutError([[0.6, 0.4], [0.0, 1.0]]), [1])  # overrides the default on qubit 1
    qc = QuantumCircuit(2, 3)
    qc.x(0)
    qc.measure(0, 2)  # c2 <- q0 (1), c0 <- q1 (0), c1 never written
    qc.measure(1, 0)
    shots = 5000
    result = OrvekBackend().run(qc, shots=shots, seed_simulator=2, noise_model=nm).result()
    counts = result.get_counts()
    # c2 reads 1 with probability 0.75 (qubit 0's matrix), c0 reads 1 with 0.4 (qubit 1's)
    probs = {"000": 0.25 * 0.6, "001": 0.25 * 0.4, "100": 0.75 * 0.6, "101": 0.75 * 0.4}
    probs.update({k: 0.0 for k in ("010", "011", "110", "111")})
    assert_counts_follow(counts, probs, shots)
    aer_counts = AerSimulator(noise_model=nm).run(qc, shots=shots, seed_simulator=2).result().get_counts()
    assert_counts_follow(aer_counts, probs, shots)  # the same model as Aer reads it
    # seeded: the same counts again
    again = OrvekBackend().run(qc, shots=shots, seed_simulator=2, noise_model=nm).result().get_counts()
    assert again == counts


def test_kraus_and_quantum_error_instructions_become_channels():
    g = 0.35
    qc = QuantumCircuit(2)
    qc.h(0)
    qc.cx(0, 1)
    qc.append(Kraus([np.array([[1, 0], [0, np.sqrt(1 - g)]]), np.array([[0, np.sqrt(g)], [0, 0]])]), [1])
    qc.append(depolarizing_error(0.2, 2), [1, 0])
    qc.append(pauli_error([("ZX", 0.3), ("II", 0.7)]), [0, 1])  # X on qubit 0, Z on qubit 1
    np.testing.assert_allclose(ours_density(qc, None), aer_density(qc, None), atol=1e-10)
    # the trajectory method takes them too
    shots = 4000
    probs = distribution(aer_density(qc, None), 2)
    qc.measure_all()
    counts = OrvekBackend(method="statevector").run(qc, shots=shots, seed_simulator=4).result().get_counts()
    assert_counts_follow(counts, probs, shots)


def test_the_target_keeps_noise_instructions_for_noisy_methods_only():
    assert "kraus" in OrvekBackend(method="density_matrix").target.operation_names
    assert "kraus" not in OrvekBackend(method="tensornet").target.operation_names


def three_qubit_error(nm):
    nm.add_all_qubit_quantum_error(depolarizing_error(0.1, 3), ["ccx"])


def measure_error(nm):
    nm.add_all_qubit_quantum_error(depolarizing_error(0.1, 1), ["measure"])


def wide_readout(nm):
    nm.add_readout_error(ReadoutError([[0.9, 0.1, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]), [0, 1])


@pytest.mark.parametrize(
    "build, fragment",
    [
        (three_qubit_error, "quantum errors on 3 qubits are not converted"),
        (measure_error, "quantum errors on 'measure' are not converted"),
        (wide_readout, "readout errors on several qubits are not converted"),
    ],
)
def test_what_cannot_be_converted_is_named(build, fragment):
    nm = NoiseModel()
    build(nm)
    qc = QuantumCircuit(3, 3)
    qc.h(0)
    qc.ccx(0, 1, 2)
    qc.measure([0, 1, 2], [0, 1, 2])
    with pytest.raises(OrvekConversionError, match=fragment):
        OrvekBackend().run(qc, shots=10, noise_model=nm)


def test_other_refusals():
    with pytest.raises(OrvekConversionError, match="must be a qiskit_aer.noise.NoiseModel"):
        OrvekBackend().run(circuit(), shots=1, noise_model={"h": 0.1})
    nm = NoiseModel()
    nm.add_all_qubit_readout_error(ReadoutError([[0.9, 0.1], [0.1, 0.9]]))
    qc = QuantumCircuit(2, 2)
    qc.h(0)
    qc.measure(0, 0)
    with qc.if_test((qc.clbits[0], 1)):
        qc.x(1)
    qc.measure(1, 1)
    with pytest.raises(OrvekConversionError, match="cannot branch on measurements"):
        OrvekBackend().run(qc, shots=1, noise_model=nm)
    # The stabilizer method takes Pauli channels (on Pauli frames) and names any other channel.
    damping = NoiseModel()
    damping.add_all_qubit_quantum_error(amplitude_damping_error(0.1), ["h"])
    with pytest.raises(ValueError, match="takes Pauli noise only.*is not a Pauli channel"):
        OrvekBackend(method="stabilizer").run(circuit(), shots=1, noise_model=damping).result()


def test_one_qubit_pauli_channels_take_the_engines_own_kinds():
    import re

    from orvek_sim.noise_model import kraus_channel, kraus_operators

    cases = [
        (depolarizing_error(0.2, 1), "depolarizing", 0.2),
        (pauli_error([("X", 0.3), ("I", 0.7)]), "bit_flip", 0.3),
        (pauli_error([("Z", 0.1), ("I", 0.9)]), "phase_flip", 0.1),
        (pauli_error([("X", 0.1), ("Y", 0.2), ("I", 0.7)]), "custom", None),  # not one of the kinds
        (amplitude_damping_error(0.3), "custom", None),
    ]
    for error, kind, p in cases:
        text = repr(kraus_channel(kraus_operators(error)))
        m = re.fullmatch(r"NoiseChannel\.(\w+)\((?:p=([0-9.e-]+)|.*)\)", text)
        assert m and m.group(1) == kind, text
        if p is not None:
            assert float(m.group(2)) == pytest.approx(p, abs=1e-12)
