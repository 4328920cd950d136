"""The density-matrix method through run(backend="density_matrix"): the final rho against a dense
NumPy evolution (rho <- U rho U^dagger, rho <- sum K rho K^dagger), counts sampled from the diagonal,
density trajectories for dynamic circuits, agreement with averaged state-vector trajectories,
routing of wgpu_density_matrix, and the failures (unitaries, sizes)."""

import copy
import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import (  # the shared dense NumPy reference
    GATES,
    I2,
    X,
    Y,
    Z,
    apply_matrix,
    evolve,
    ground,
    kraus_amplitude_damping,
    kraus_bit_flip,
    kraus_depolarizing,
    kraus_gad,
    kraus_phase_damping,
    kraus_phase_flip,
    zero_state,
)

UNSUPPORTED = (
    "arbitrary unitary (qc.unitary) 는 현재 method='statevector' (CPU) 에서만 지원됩니다 — "
    "density_matrix / mps / wgpu / cuda 백엔드는 미지원"
)
PRECISIONS = [("f64", np.complex128, 1e-12), ("f32", np.complex64, 2e-6)]


# ---------------------------------------------------------------- dense NumPy reference


def s(x):
    return math.sqrt(x)


def as_tuples(m):
    return [[(float(z.real), float(z.imag)) for z in row] for row in np.asarray(m, dtype=complex)]


def random_kraus(rng, d, count):
    """`count` d x d operators with sum K^dagger K = I: blocks of a random isometry."""
    a = rng.normal(size=(count * d, d)) + 1j * rng.normal(size=(count * d, d))
    q, _ = np.linalg.qr(a)
    return [q[i * d : (i + 1) * d, :] for i in range(count)]


def pauli_string(codes):
    m = np.eye(1)
    for code in codes:  # codes[q] acts on qubit q, the least significant bit first
        m = np.kron([I2, X, Y, Z][code], m)
    return m


# Not symmetric in its operands: X on q0 together with Z on q1.
def two_qubit_kraus(p):
    return [s(1 - p) * np.eye(4), s(p) * np.kron(Z, X)]


def run_density(c, precision="f64", shots=0, seed=1):
    return k.run(c, shots=shots, seed=seed, backend="density_matrix", precision=precision)


# ---------------------------------------------------------------- the static pass


@pytest.mark.parametrize("precision, dtype, tol", PRECISIONS)
def test_noisy_bell_equals_numpy_kraus_evolution(precision, dtype, tol):
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.add_noise(k.NoiseChannel.depolarizing(0.1), 0)
    c.add_noise(k.NoiseChannel.amplitude_damping(0.2), 1)
    c.add_noise(k.NoiseChannel.phase_damping(0.3), 0)
    c.add_noise_2q(k.NoiseChannel2.custom([as_tuples(m) for m in two_qubit_kraus(0.15)]), 0, 1)
    c.add_noise(k.NoiseChannel.bit_flip(0.05), 1)

    rho = ground(2)
    rho = evolve(rho, [GATES["h"][2]()], [0])
    rho = evolve(rho, [GATES["cx"][2]()], [0, 1])
    rho = evolve(rho, kraus_depolarizing(0.1), [0])
    rho = evolve(rho, kraus_amplitude_damping(0.2), [1])
    rho = evolve(rho, kraus_phase_damping(0.3), [0])
    rho = evolve(rho, two_qubit_kraus(0.15), [0, 1])
    rho = evolve(rho, kraus_bit_flip(0.05), [1])

    r = run_density(c, precision)
    assert r.backend == "density_matrix" and r.precision == precision
    got = r.density_matrix()
    assert got.dtype == dtype and got.shape == (4, 4)
    np.testing.assert_allclose(got, rho, rtol=0, atol=tol)
    assert abs(np.trace(got) - 1) < 10 * tol
    for codes in ([3, 3], [1, 1], [2, 2]):
        want = np.trace(rho @ pauli_string(codes)).real
        assert r.expectation([(codes, 1.0, 0.0)]) == pytest.approx(want, abs=10 * tol)
    # the noise really acted: not the pure Bell values
    assert r.expectation([([1, 1], 1.0, 0.0)]) < 0.9


@pytest.mark.parametrize("precision, dtype, tol", PRECISIONS)
def test_every_gate_kind_conjugates_rho(precision, dtype, tol):
    rng = np.random.default_rng(5)
    n = 4
    c = k.Circuit(n)
    psi = zero_state(n)
    for name, (n_angles, n_qubits, build) in GATES.items():
        for _ in range(2):
            angles = [float(a) for a in rng.uniform(-3, 3, n_angles)]
            qubits = [int(q) for q in rng.choice(n, n_qubits, replace=False)]
            getattr(c, name)(*angles, *qubits)
            psi = apply_matrix(psi, build(*angles), qubits)
    got = run_density(c, precision).density_matrix()
    np.testing.assert_allclose(got, np.outer(psi, psi.conj()), rtol=0, atol=20 * tol)


CHANNELS = [
    ("bit_flip", (0.3,), kraus_bit_flip),
    ("phase_flip", (0.4,), kraus_phase_flip),
    ("depolarizing", (0.6,), kraus_depolarizing),
    ("depolarizing", (1.0,), kraus_depolarizing),
    ("amplitude_damping", (0.35,), kraus_amplitude_damping),
    ("phase_damping", (0.7,), kraus_phase_damping),
    ("generalized_amplitude_damping", (0.25, 0.6), kraus_gad),
]


@pytest.mark.parametrize("name, args, reference", CHANNELS)
@pytest.mark.parametrize("target", [0, 2])
def test_each_channel_is_its_kraus_sum(name, args, reference, target):
    c = k.Circuit(3)
    for q, (t, p) in enumerate([(0.3, 1.1), (2.0, -0.4), (1.2, 0.8)]):
        c.ry(t, q)
        c.rz(p, q)
    c.cx(0, 2)
    c.cx(2, 1)
    rho = run_density(c).density_matrix()
    c.add_noise(getattr(k.NoiseChannel, name)(*args), target)
    got = run_density(c).density_matrix()
    np.testing.assert_allclose(got, evolve(rho, reference(*args), [target]), rtol=0, atol=1e-12)


def test_custom_channels_on_random_states():
    rng = np.random.default_rng(12)
    ops1 = random_kraus(rng, 2, 3)
    ops2 = random_kraus(rng, 4, 5)
    c = k.Circuit(3)
    c.h(0)
    c.ry(0.9, 1)
    c.cx(1, 2)
    c.t(2)
    rho = run_density(c).density_matrix()
    c.add_noise(k.NoiseChannel.custom([as_tuples(m) for m in ops1]), 1)
    c.add_noise_2q(k.NoiseChannel2.custom([as_tuples(m) for m in ops2]), 2, 0)
    rho = evolve(evolve(rho, ops1, [1]), ops2, [2, 0])
    for precision, _, tol in PRECISIONS:
        np.testing.assert_allclose(run_density(c, precision).density_matrix(), rho, rtol=0, atol=10 * tol)


def test_kraus_maps_on_every_ordered_pair_of_six_qubits():
    """Random Kraus sets on every ordered pair of 6 qubits (adjacent and far apart, the highest
    qubits included; 6 is the smallest size whose two-qubit maps run in vector lanes) after an
    entangled start, against the NumPy operator sum, in both precisions."""
    n = 6
    rng = np.random.default_rng(19)
    base = k.Circuit(n)
    for q in range(n):
        base.u(*[float(a) for a in rng.uniform(-math.pi, math.pi, 3)], q)
    for q in range(n - 1):
        base.cx(q, q + 1)
    start = run_density(base).density_matrix()
    for q0 in range(n):
        for q1 in range(n):
            if q0 == q1:
                continue
            ops1 = random_kraus(rng, 2, 2)
            ops2 = random_kraus(rng, 4, 1 + (q0 + 2 * q1) % 4)
            c = copy.copy(base)
            c.add_noise(k.NoiseChannel.custom([as_tuples(m) for m in ops1]), q1)
            c.add_noise_2q(k.NoiseChannel2.custom([as_tuples(m) for m in ops2]), q0, q1)
            want = evolve(evolve(start, ops1, [q1]), ops2, [q0, q1])
            for precision, dtype, tol in PRECISIONS:
                got = run_density(c, precision).density_matrix()
                assert got.dtype == dtype
                np.testing.assert_allclose(got, want, rtol=0, atol=10 * tol, err_msg=f"{precision} ({q0}, {q1})")


def test_depolarizing_one_gives_the_maximally_mixed_qubit():
    c = k.Circuit(1)
    c.ry(0.7, 0)
    c.add_noise(k.NoiseChannel.depolarizing(1.0), 0)
    np.testing.assert_allclose(run_density(c).density_matrix(), np.eye(2) / 2, atol=1e-15)


def test_many_noise_channels_take_one_pass_and_counts_follow_the_diagonal():
    c = k.Circuit(3)
    c.h(0)
    c.cx(0, 1)
    c.ry(1.0, 2)
    for i in range(20):
        c.add_noise(k.NoiseChannel.amplitude_damping(0.02), i % 3)
    c.measure_all()
    shots = 60000
    r = run_density(c, shots=shots, seed=4)
    diag = np.real(np.diag(r.density_matrix()))
    np.testing.assert_allclose(r.probabilities(), diag, atol=1e-15)
    counts = r.counts()
    assert sum(counts.values()) == shots
    assert all(len(key) == 3 for key in counts)
    for i, p in enumerate(diag):
        key = format(i, "03b")  # qubit 0 is the last character
        got = counts.get(key, 0) / shots
        assert abs(got - p) <= 5 * math.sqrt(p * (1 - p) / shots) + 1e-12, key
    # the same seed gives the same counts; another seed differs
    assert run_density(c, shots=shots, seed=4).counts() == counts
    assert run_density(c, shots=shots, seed=5).counts() != counts


def test_measurement_map_keys_and_empty_counts():
    c = k.Circuit(3)
    c.x(1)
    c.measure(1, 0)
    c.measure(0, 3)  # num_cbits = 4
    r = run_density(c, shots=25)
    assert r.counts() == {"0001": 25}
    # shots = 0: no counts, the matrix is still there
    r0 = run_density(c, shots=0)
    assert r0.counts() == {}
    assert r0.density_matrix()[2, 2] == pytest.approx(1.0)
    # no measurement at all: no counts even with shots
    plain = k.Circuit(2)
    plain.h(0)
    assert run_density(plain, shots=100).counts() == {}


def test_pure_circuit_equals_the_state_vector_exactly():
    rng = np.random.default_rng(8)
    c = k.Circuit(3)
    for _ in range(12):
        name = rng.choice(["h", "rx", "cz", "cu", "rzz", "ccx", "cswap", "iswap"])
        n_angles, n_qubits, _ = GATES[name]
        angles = [float(a) for a in rng.uniform(-3, 3, n_angles)]
        qubits = [int(q) for q in rng.choice(3, n_qubits, replace=False)]
        getattr(c, name)(*angles, *qubits)
    psi = k.run(c, shots=0).statevector()
    rho = run_density(c).density_matrix()
    np.testing.assert_allclose(rho, np.outer(psi, psi.conj()), rtol=0, atol=1e-13)


def test_global_phase_has_no_effect():
    c = k.Circuit(1)
    c.h(0)
    c.unitary(np.diag([1j, 1j]), 0)  # decomposed: only a global phase
    assert c.global_phase != 0
    np.testing.assert_allclose(run_density(c).density_matrix(), np.full((2, 2), 0.5), atol=1e-15)


# ---------------------------------------------------------------- against state-vector trajectories


def test_density_equals_the_average_of_state_vector_trajectories():
    c = k.Circuit(2)
    c.h(0)
    c.add_noise(k.NoiseChannel.amplitude_damping(0.4), 0)
    c.cx(0, 1)
    c.add_noise(k.NoiseChannel.depolarizing(0.3), 1)
    c.add_noise_2q(k.NoiseChannel2.custom([as_tuples(m) for m in two_qubit_kraus(0.3)]), 1, 0)
    c.ry(0.6, 1)
    rho = run_density(c).density_matrix()
    runs = 3000
    avg = np.zeros((4, 4), dtype=complex)
    for seed in range(runs):
        psi = k.run(c, shots=0, seed=seed).statevector()
        avg += np.outer(psi, psi.conj())
    avg /= runs
    # each entry is an average of bounded terms: |entry error| ~ 1/sqrt(runs)
    assert np.abs(avg - rho).max() < 5 / math.sqrt(runs)


def test_dynamic_counts_agree_with_state_vector_trajectories():
    c = k.Circuit(2)
    c.ry(1.1, 0)
    c.measure(0, 0)
    c.cx(0, 1)  # a gate after a measurement: dynamic
    c.add_noise(k.NoiseChannel.bit_flip(0.2), 1)
    c.measure(1, 1)
    assert c.has_dynamic()
    shots = 20000
    dens = run_density(c, shots=shots, seed=3).counts()
    sv = k.run(c, shots=shots, seed=3).counts()
    assert sum(dens.values()) == shots
    p1 = math.sin(0.55) ** 2
    want = {"00": (1 - p1) * 0.8, "10": (1 - p1) * 0.2, "11": p1 * 0.8, "01": p1 * 0.2}
    for key, p in want.items():
        tol = 5 * math.sqrt(p * (1 - p) / shots)
        assert abs(dens.get(key, 0) / shots - p) < tol, key
        assert abs(sv.get(key, 0) / shots - p) < tol, key


# ---------------------------------------------------------------- dynamic path


def test_dynamic_circuit_runs_one_density_trajectory_per_shot():
    c = k.Circuit(2)
    c.h(0)
    c.measure(0, 0)
    c.x(1)
    r = run_density(c, shots=10, seed=2)
    counts = r.counts()
    assert sum(counts.values()) == 10 and set(counts) <= {"0", "1"}
    rho = r.density_matrix()
    diag = np.real(np.diag(rho))
    # the last trajectory's collapsed state: |0 1> or |1 1> (index 2 or 3)
    assert sorted(diag.round(12).tolist()) == [0.0, 0.0, 0.0, 1.0]
    assert diag[2] + diag[3] == pytest.approx(1.0)
    # one shot: the key names the returned state
    r1 = run_density(c, shots=1, seed=9)
    (key,) = r1.counts()
    assert r1.density_matrix()[2 + int(key), 2 + int(key)] == pytest.approx(1.0)


def test_reset_and_measure_keys_have_num_cbits_characters():
    c = k.Circuit(1)
    c.x(0)
    c.measure(0, 0)
    c.reset(0)
    c.measure(0, 1)
    for precision, _, _ in PRECISIONS:
        assert run_density(c, precision, shots=30).counts() == {"01": 30}
    # reset alone: dynamic, deterministic, no draws, no counts
    r = k.Circuit(2)
    r.h(0)
    r.cx(0, 1)
    r.reset(0)
    got = run_density(r, shots=5)
    assert got.counts() == {}
    np.testing.assert_allclose(got.density_matrix(), np.diag([0.5, 0, 0.5, 0]), atol=1e-15)
    # measure_all on a dynamic circuit keys the register (num_cbits wide)
    m = k.Circuit(2)
    m.x(1)
    m.measure(0, 3)
    m.reset(0)
    m.measure_all()
    assert run_density(m, shots=7).counts() == {"0010": 7}


def test_control_flow_reads_density_measurements():
    body = k.Circuit(2)
    body.x(1)
    c = k.Circuit(2)
    c.h(0)
    c.measure(0, 0)
    c.add_if_else([0], 1, body, None)
    c.measure(1, 1)
    counts = run_density(c, shots=400, seed=6).counts()
    assert set(counts) == {"00", "11"}
    loop = k.Circuit(1)
    loop.x(0)
    d = k.Circuit(1)
    d.add_for_loop(3, loop)
    d.measure(0, 0)
    assert run_density(d, shots=4).counts() == {"1": 4}


# ---------------------------------------------------------------- routing and failures


def test_wgpu_density_with_two_qubit_noise_runs_on_the_cpu_in_single_precision():
    c = k.Circuit(2)
    c.h(0)
    c.add_noise_2q(k.NoiseChannel2.custom([as_tuples(m) for m in two_qubit_kraus(0.5)]), 0, 1)
    c.measure_all()
    r = k.run(c, shots=100, seed=1, backend="wgpu_density_matrix")
    assert r.backend == "density_matrix" and r.precision == "f32"
    rho = evolve(evolve(ground(2), [GATES["h"][2]()], [0]), two_qubit_kraus(0.5), [0, 1])
    got = r.density_matrix()
    assert got.dtype == np.complex64
    np.testing.assert_allclose(got, rho, atol=1e-6)
    assert sum(r.counts().values()) == 100


@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_unitary_is_refused_even_without_shots(precision):
    c = k.Circuit(2)
    c.h(0)
    c.apply_unitary(np.eye(4, dtype=complex), [0, 1])
    with pytest.raises(BaseException) as e:
        run_density(c, precision, shots=0)
    assert str(e.value) == UNSUPPORTED
    # inside an executed body of a dynamic circuit
    body = k.Circuit(1)
    body.apply_unitary(np.eye(2, dtype=complex), [0])
    d = k.Circuit(1)
    d.add_for_loop(1, body)
    with pytest.raises(BaseException) as e:
        run_density(d, precision, shots=3)
    assert str(e.value) == UNSUPPORTED


@pytest.mark.oversized_allocation
@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_too_large_matrices(precision):
    with pytest.raises(BaseException) as e:
        run_density(k.Circuit(32), precision)
    assert str(e.value) == "qubit 수 32 는 density matrix 로 표현 불가 (usize 한계)"
    assert not isinstance(e.value, MemoryError)
    for n in (30, 31, 20):
        with pytest.raises(MemoryError):
            run_density(k.Circuit(n), precision)
    # the process is still fine
    assert run_density(k.Circuit(1), precision).density_matrix()[0, 0] == 1
