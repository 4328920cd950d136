"""orvek_sim's EstimatorV2: exact expectation values (against Qiskit's Statevector and Aer's
EstimatorV2 to 1e-10, and a textbook value on 40 qubits), broadcasting of parameters and
observables, noise through the density matrix (against Aer's density matrix), agreement with
Qiskit's BackendEstimatorV2 within five of its standard errors, and the sampled fallback for
circuits without a single final state."""

import numpy as np
import pytest

pytest.importorskip("qiskit")
pytest.importorskip("qiskit_aer")

from qiskit import QuantumCircuit  # noqa: E402
from qiskit.circuit import Parameter  # noqa: E402
from qiskit.primitives import BackendEstimatorV2  # noqa: E402
from qiskit.quantum_info import DensityMatrix, SparsePauliOp, Statevector  # noqa: E402
from qiskit_aer.noise import NoiseModel, amplitude_damping_error, depolarizing_error  # noqa: E402
from qiskit_aer.primitives import EstimatorV2 as AerEstimator  # noqa: E402

from orvek_sim.estimator import EstimatorV2  # noqa: E402
from orvek_sim.qiskit import OrvekBackend  # noqa: E402

A, B = Parameter("a"), Parameter("b")


def ansatz():
    qc = QuantumCircuit(3)
    qc.ry(A, 0)
    qc.rx(B, 1)
    qc.cx(0, 1)
    qc.cx(1, 2)
    qc.rz(0.4, 2)
    qc.h(2)
    return qc


OBSERVABLES = [SparsePauliOp(["ZZI", "XIY"], [1.0, -0.5]), SparsePauliOp(["IIZ", "YYX", "ZII"], [0.3, 2.0, 1.0])]
VALUES = np.array([[0.1, 0.2], [1.3, -0.7], [2.9, 0.0]])


def reference(qc, values, observable):
    state = Statevector.from_instruction(qc.assign_parameters(values))
    return float(np.real(state.expectation_value(observable)))


def test_exact_values_with_broadcasting():
    obs = [[OBSERVABLES[0]], [OBSERVABLES[1]]]  # shape (2, 1), broadcast against 3 parameter sets -> (2, 3)
    result = EstimatorV2().run([(ansatz(), obs, VALUES)]).result()[0]
    assert result.data.evs.shape == (2, 3) and np.all(result.data.stds == 0)
    assert result.metadata["exact"] and result.metadata["methods"] == ["statevector"]
    for i, o in enumerate(OBSERVABLES):
        for j, v in enumerate(VALUES):
            assert abs(result.data.evs[i, j] - reference(ansatz(), v, o)) < 1e-10
    aer = AerEstimator().run([(ansatz(), obs, VALUES)]).result()[0]
    np.testing.assert_allclose(result.data.evs, aer.data.evs, atol=1e-10)


def test_final_measurements_are_ignored_and_methods_can_be_named():
    qc = ansatz().assign_parameters([0.6, 1.1])
    measured = qc.copy()
    measured.measure_all()
    expected = reference(qc, [], OBSERVABLES[1])
    for options in ({}, {"method": "matrix_product_state"}, {"method": "sparse"}, {"method": "density_matrix"}):
        got = EstimatorV2(options={"backend_options": options}).run([(measured, OBSERVABLES[1])]).result()[0]
        assert abs(float(got.data.evs) - expected) < 1e-10, options


def test_wide_ghz_with_a_t_gate_is_exact():
    # GHZ on 40 qubits, T on qubit 0: <Z...Z> = 1, <X...X> = cos(pi/4) (the T phase on |1...1>)
    qc = QuantumCircuit(40)
    qc.h(0)
    for q in range(39):
        qc.cx(q, q + 1)
    qc.t(0)
    result = EstimatorV2().run([(qc, [SparsePauliOp("Z" * 40), SparsePauliOp("X" * 40)])]).result()[0]
    np.testing.assert_allclose(result.data.evs, [1.0, np.cos(np.pi / 4)], atol=1e-12)
    assert result.metadata["exact"]


def test_noise_is_exact_on_the_density_matrix():
    nm = NoiseModel()
    nm.add_all_qubit_quantum_error(depolarizing_error(0.1, 1), ["ry", "rx", "h"])
    nm.add_all_qubit_quantum_error(amplitude_damping_error(0.2).tensor(amplitude_damping_error(0.1)), ["cx"])
    qc = ansatz().assign_parameters([0.6, 1.1])
    got = EstimatorV2(options={"backend_options": {"noise_model": nm}}).run([(qc, OBSERVABLES)]).result()[0]
    assert got.metadata["methods"] == ["density_matrix"]
    from qiskit_aer import AerSimulator

    saved = qc.copy()
    saved.save_density_matrix()
    rho = DensityMatrix(AerSimulator(method="density_matrix", noise_model=nm).run(saved).result()
                        .data(0)["density_matrix"])
    expected = [float(np.real(rho.expectation_value(o))) for o in OBSERVABLES]
    np.testing.assert_allclose(got.data.evs, expected, atol=1e-10)


def test_agrees_with_backend_estimator_within_its_statistics():
    precision = 0.02
    obs = [[OBSERVABLES[0]], [OBSERVABLES[1]]]
    ours = EstimatorV2().run([(ansatz(), obs, VALUES)]).result()[0].data.evs
    sampled = BackendEstimatorV2(backend=OrvekBackend(), options={"seed_simulator": 7}) \
        .run([(ansatz(), obs, VALUES)], precision=precision).result()[0]
    assert np.all(np.abs(ours - sampled.data.evs) <= 5 * sampled.data.stds + 1e-12)


def test_dynamic_circuits_fall_back_to_samples():
    qc = QuantumCircuit(2, 1)
    qc.h(0)
    qc.measure(0, 0)
    with qc.if_test((qc.clbits[0], 1)):
        qc.x(1)
    # Z on qubit 1 is -<Z on qubit 0's outcome>: 0 on average; ZZ is always +1
    result = EstimatorV2(options={"run_options": {"seed_simulator": 3}}) \
        .run([(qc, [SparsePauliOp("ZZ"), SparsePauliOp("ZI")])], precision=0.02).result()[0]
    assert result.metadata["exact"] is False
    assert result.data.evs[0] == pytest.approx(1.0)
    assert abs(result.data.evs[1]) <= 5 * result.data.stds[1] + 1e-12


def test_options_are_checked():
    with pytest.raises(TypeError, match="unknown option"):
        EstimatorV2(options={"shots": 3})
