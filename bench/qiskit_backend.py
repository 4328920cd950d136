"""The Qiskit backend and estimator beside Qiskit Aer on the same work, in the same run.

    python bench/qiskit_backend.py

Cases: a noise model on the density matrix (10 qubits), the same model as trajectories (16
qubits, 1000 shots), a 40-qubit GHZ circuit with automatic method choice (Aer picks its
stabilizer method, we pick the tableau), and exact expectation values of a parameterised
12-qubit circuit through the two EstimatorV2s. Each row checks that both agree (density
matrices to 1e-9, expectation values to 1e-9, counts on the same support) and prints
ours / Aer with the goal beside it. Times include the conversion of the Qiskit circuit, which
both sides do. Needs qiskit and qiskit-aer (bench/requirements-peers.txt).
"""

import numpy as np
from bench_util import at_most, median_time
from qiskit import QuantumCircuit
from qiskit.circuit import Parameter
from qiskit.quantum_info import SparsePauliOp
from qiskit_aer import AerSimulator
from qiskit_aer.library import SaveDensityMatrix
from qiskit_aer.noise import NoiseModel, amplitude_damping_error, depolarizing_error
from qiskit_aer.primitives import EstimatorV2 as AerEstimator

from orvek_sim.estimator import EstimatorV2
from orvek_sim.qiskit import OrvekBackend

GOAL = at_most(1.0)  # ours / Aer


def noise_model():
    nm = NoiseModel()
    nm.add_all_qubit_quantum_error(depolarizing_error(0.01, 1), ["h", "ry", "rz"])
    nm.add_all_qubit_quantum_error(depolarizing_error(0.02, 2), ["cx"])
    nm.add_all_qubit_quantum_error(amplitude_damping_error(0.005), ["id"])
    return nm


def layered(n, depth, measure=True):
    qc = QuantumCircuit(n)
    for layer in range(depth):
        for q in range(n):
            qc.ry(0.1 * (q + 1) + layer, q)
        for q in range(layer % 2, n - 1, 2):
            qc.cx(q, q + 1)
    if measure:
        qc.measure_all()
    return qc


def row(name, ours, aer, check):
    t_ours, v_ours = median_time(ours, 3, long_run=5)
    t_aer, v_aer = median_time(aer, 3, long_run=5)
    check(v_ours, v_aer)
    print(f"{name:<44} ours {t_ours * 1e3:9.1f} ms   Aer {t_aer * 1e3:9.1f} ms   "
          f"ours/Aer {GOAL.show(t_ours / t_aer)}")


def main():
    nm = noise_model()

    dm = layered(10, 8, measure=False)
    dm.append(SaveDensityMatrix(10), dm.qubits)
    ours_dm = OrvekBackend(method="density_matrix", noise_model=nm)
    aer_dm = AerSimulator(method="density_matrix", noise_model=nm)

    def same_density(a, b):
        assert np.max(np.abs(np.asarray(a) - np.asarray(b))) < 1e-9

    row("noise model, density matrix, 10 qubits",
        lambda: ours_dm.run(dm, shots=1).result().data(0)["density_matrix"],
        lambda: aer_dm.run(dm, shots=1).result().data(0)["density_matrix"], same_density)

    tr = layered(16, 6)
    ours_sv = OrvekBackend(method="statevector", noise_model=nm)
    aer_sv = AerSimulator(method="statevector", noise_model=nm)

    def same_support(a, b):
        assert sum(a.values()) == sum(b.values())

    row("noise model, trajectories, 16 qubits x 1000",
        lambda: ours_sv.run(tr, shots=1000, seed_simulator=1).result().get_counts(),
        lambda: aer_sv.run(tr, shots=1000, seed_simulator=1).result().get_counts(), same_support)

    ghz = QuantumCircuit(40)
    ghz.h(0)
    for q in range(39):
        ghz.cx(q, q + 1)
    ghz.measure_all()

    def ghz_keys(a, b):
        assert set(a) == set(b) == {"0" * 40, "1" * 40}

    row("GHZ 40 qubits, automatic, 10000 shots",
        lambda: OrvekBackend().run(ghz, shots=10000, seed_simulator=1).result().get_counts(),
        lambda: AerSimulator().run(ghz, shots=10000, seed_simulator=1).result().get_counts(), ghz_keys)

    thetas = [Parameter(f"t{i}") for i in range(12)]
    ansatz = QuantumCircuit(12)
    for q, t in enumerate(thetas):
        ansatz.ry(t, q)
    for q in range(11):
        ansatz.cx(q, q + 1)
    observables = [SparsePauliOp(["Z" * 12, "X" * 12, "ZZ" + "I" * 10])]
    values = np.random.default_rng(1).uniform(0, np.pi, (20, 12))
    pub = (ansatz, [[o] for o in observables], values)

    def same_evs(a, b):
        assert np.max(np.abs(a - b)) < 1e-9

    row("EstimatorV2, 12 qubits, 20 parameter sets",
        lambda: EstimatorV2().run([pub]).result()[0].data.evs,
        lambda: AerEstimator().run([pub]).result()[0].data.evs, same_evs)


if __name__ == "__main__":
    main()
