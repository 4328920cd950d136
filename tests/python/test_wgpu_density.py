"""The "wgpu_density_matrix" backend (GPU density matrix on WebGPU) on this machine's adapter
(lavapipe): rho against a dense NumPy evolution and the CPU density matrix on random noisy
circuits, counts sampled from the diagonal, the CPU fallback for two-qubit noise, and the
refusals (dynamic circuits, 3-qubit gates, unitaries, long Kraus lists, sizes)."""

import math
import os
import tempfile

import numpy as np
import pytest

os.environ.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp(prefix="orvek-xdg-"))

import orvek_sim.kelvo_python as k  # noqa: E402
from gate_reference import GATES, I2, X, Y, Z, evolve  # noqa: E402

UNSUPPORTED = "지원되지 않음: "
DYNAMIC = (
    UNSUPPORTED + "wgpu density: dynamic 회로 (reset / classical control / loops) 는 v0.5.x patch — "
    "backend='cpu' + method='density_matrix' 사용"
)
TWO_QUBIT_OR_LESS = sorted(name for name, (_, nq, _) in GATES.items() if nq <= 2)


def run_gpu(c, shots=0, seed=3, backend="wgpu_density_matrix", **kw):
    return k.run(c, shots=shots, seed=seed, backend=backend, **kw)


# ---------------------------------------------------------------- dense NumPy reference


def sq(x):
    return math.sqrt(x)


# Textbook Kraus operators, next to the channel constructor that should match them.
CHANNELS = {
    "bit_flip": (lambda p: k.NoiseChannel.bit_flip(p), lambda p: [sq(1 - p) * I2, sq(p) * X]),
    "phase_flip": (lambda p: k.NoiseChannel.phase_flip(p), lambda p: [sq(1 - p) * I2, sq(p) * Z]),
    "depolarizing": (
        lambda p: k.NoiseChannel.depolarizing(p),
        lambda p: [sq(1 - 3 * p / 4) * I2, sq(p / 4) * X, sq(p / 4) * Y, sq(p / 4) * Z],
    ),
    "amplitude_damping": (
        lambda g: k.NoiseChannel.amplitude_damping(g),
        lambda g: [np.array([[1, 0], [0, sq(1 - g)]]), np.array([[0, sq(g)], [0, 0]])],
    ),
    "phase_damping": (
        lambda g: k.NoiseChannel.phase_damping(g),
        lambda g: [np.array([[1, 0], [0, sq(1 - g)]]), np.array([[0, 0], [0, sq(g)]])],
    ),
}


def random_noisy_circuit(rng, n, depth):
    """Random gates (every kind on at most two qubits) with a channel after every third gate, and
    its dense NumPy evolution."""
    c = k.Circuit(n)
    rho = np.zeros((1 << n, 1 << n), dtype=complex)
    rho[0, 0] = 1
    names = [name for name in TWO_QUBIT_OR_LESS if GATES[name][1] <= n]
    for i in range(depth):
        name = names[rng.integers(len(names))]
        n_angles, n_qubits, build = GATES[name]
        angles = [float(a) for a in rng.uniform(-math.pi, math.pi, n_angles)]
        qubits = [int(q) for q in rng.choice(n, n_qubits, replace=False)]
        getattr(c, name)(*angles, *qubits)
        rho = evolve(rho, [build(*angles)], qubits)
        if i % 3 == 2:
            cname = sorted(CHANNELS)[rng.integers(len(CHANNELS))]
            make, kraus = CHANNELS[cname]
            p = float(rng.uniform(0.05, 0.6))
            q = int(rng.integers(n))
            c.add_noise(make(p), q)
            rho = evolve(rho, kraus(p), [q])
    return c, rho


# ---------------------------------------------------------------- results


@pytest.mark.parametrize("n,seed", [(1, 1), (3, 2), (4, 3), (5, 4)])
def test_random_noisy_circuit_matches_numpy_and_the_cpu_density_matrix(n, seed):
    rng = np.random.default_rng(seed)
    c, want = random_noisy_circuit(rng, n, 24)
    r = run_gpu(c)
    assert r.backend == "density_matrix" and r.precision == "f32"
    got = np.asarray(r.density_matrix())
    assert got.dtype == np.complex64 and got.shape == (1 << n, 1 << n)
    np.testing.assert_allclose(got, want, atol=2e-5)
    cpu = np.asarray(k.run(c, shots=0, backend="density_matrix").density_matrix())
    np.testing.assert_allclose(got, cpu, atol=2e-5)
    assert np.trace(got).real == pytest.approx(1.0, abs=1e-5)
    np.testing.assert_allclose(np.asarray(r.probabilities()), np.clip(np.diag(want).real, 0, None), atol=2e-5)


def test_every_gate_kind_matches_numpy():
    rng = np.random.default_rng(9)
    n = 3
    for name in TWO_QUBIT_OR_LESS:
        n_angles, n_qubits, build = GATES[name]
        c = k.Circuit(n)
        c.h(0)
        c.ry(0.7, 1)
        c.rx(-0.4, 2)
        rho = np.zeros((8, 8), dtype=complex)
        rho[0, 0] = 1
        rho = evolve(rho, [GATES["h"][2]()], [0])
        rho = evolve(rho, [GATES["ry"][2](0.7)], [1])
        rho = evolve(rho, [GATES["rx"][2](-0.4)], [2])
        angles = [float(a) for a in rng.uniform(-math.pi, math.pi, n_angles)]
        qubits = [2, 0][:n_qubits] if n_qubits == 2 else [1]
        getattr(c, name)(*angles, *qubits)
        rho = evolve(rho, [build(*angles)], qubits)
        got = np.asarray(run_gpu(c).density_matrix())
        np.testing.assert_allclose(got, rho, atol=1e-5, err_msg=name)


def test_hadamard_on_one_qubit_gives_all_entries_one_half():
    c = k.Circuit(1)
    c.h(0)
    np.testing.assert_allclose(np.asarray(run_gpu(c).density_matrix()), np.full((2, 2), 0.5), atol=1e-7)


def test_fully_depolarizing_channel_gives_the_maximally_mixed_state():
    c = k.Circuit(1)
    c.ry(1.1, 0)
    c.add_noise(k.NoiseChannel.depolarizing(1.0), 0)
    np.testing.assert_allclose(np.asarray(run_gpu(c).density_matrix()), np.eye(2) / 2, atol=1e-6)


def test_bell_pair_with_measure_all_samples_only_00_and_11():
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.measure_all()
    counts = run_gpu(c, shots=1000).counts()
    assert set(counts) <= {"00", "11"} and sum(counts.values()) == 1000
    assert 400 < counts.get("00", 0) < 600


def test_terminal_measurements_use_register_keys_and_follow_the_diagonal():
    rng = np.random.default_rng(21)
    c, want = random_noisy_circuit(rng, 3, 15)
    c.measure(2, 0)
    c.measure(0, 2)
    shots = 20000
    counts = run_gpu(c, shots=shots, seed=5).counts()
    assert sum(counts.values()) == shots and all(len(key) == 3 for key in counts)
    # Register key: cbit 2 (qubit 0) first, cbit 1 never written, cbit 0 (qubit 2) last.
    p = np.clip(np.diag(want).real, 0, None)
    expected = {}
    for i, pi in enumerate(p):
        key = f"{i & 1}0{(i >> 2) & 1}"
        expected[key] = expected.get(key, 0.0) + pi
    for key, pk in expected.items():
        assert counts.get(key, 0) / shots == pytest.approx(pk, abs=0.015)


def test_seeded_counts_repeat_and_zero_shots_give_none():
    c = k.Circuit(2)
    c.h(0)
    c.add_noise(k.NoiseChannel.amplitude_damping(0.4), 0)
    c.cx(0, 1)
    c.measure_all()
    assert run_gpu(c, shots=300, seed=8).counts() == run_gpu(c, shots=300, seed=8).counts()
    assert run_gpu(c, shots=0).counts() == {}


def test_the_short_alias_and_the_empty_circuit():
    r = run_gpu(k.Circuit(2), shots=5, backend="wgpu_density")
    want = np.zeros((4, 4))
    want[0, 0] = 1
    np.testing.assert_array_equal(np.asarray(r.density_matrix()), want)
    assert r.counts() == {}


# ---------------------------------------------------------------- routing and refusals


def test_two_qubit_noise_runs_on_the_cpu_even_in_a_dynamic_circuit():
    kraus = [np.eye(4) * sq(0.5), np.diag([1, -1, -1, 1]) * sq(0.5)]
    c = k.Circuit(2)
    c.h(0)
    as_pairs = [[[(float(x), 0.0) for x in row] for row in m] for m in kraus]
    c.add_noise_2q(k.NoiseChannel2.custom(as_pairs), 0, 1)
    c.reset(1)
    c.measure(0, 0)
    r = run_gpu(c, shots=50)
    assert r.precision == "f32" and r.backend == "density_matrix"
    assert sum(r.counts().values()) == 50


def _measure_then_gate():
    c = k.Circuit(2)
    c.h(0)
    c.measure(0, 0)
    c.x(1)
    return c


def _measure_all_then_gate():
    c = k.Circuit(2)
    c.measure_all()
    c.h(0)
    return c


def _reset():
    c = k.Circuit(2)
    c.h(0)
    c.reset(0)
    return c


def _control_flow():
    c = k.Circuit(2)
    c.h(0)
    body = k.Circuit(2)
    body.x(1)
    c.add_for_loop(2, body)
    return c


def _toffoli():
    c = k.Circuit(3)
    c.ccx(0, 1, 2)
    return c


def _fredkin():
    c = k.Circuit(3)
    c.cswap(0, 1, 2)
    return c


def _unitary():
    c = k.Circuit(2)
    c.apply_unitary(np.eye(2, dtype=complex), [0])
    return c


def _five_kraus():
    c = k.Circuit(1)
    m = [[(sq(0.2), 0.0), (0.0, 0.0)], [(0.0, 0.0), (sq(0.2), 0.0)]]  # five times √(1/5)·I
    c.add_noise(k.NoiseChannel.custom([m] * 5), 0)
    return c


@pytest.mark.parametrize(
    "build,text",
    [
        (_measure_then_gate, DYNAMIC),
        (_measure_all_then_gate, DYNAMIC),
        (_reset, DYNAMIC),
        (_control_flow, DYNAMIC),
        (_toffoli, UNSUPPORTED + "wgpu density: 3-qubit gate Toffoli 는 v0.5.x — backend='cpu' 사용"),
        (_fredkin, UNSUPPORTED + "wgpu density: 3-qubit gate Fredkin 는 v0.5.x — backend='cpu' 사용"),
        (
            _unitary,
            UNSUPPORTED + "arbitrary unitary (qc.unitary) 는 현재 method='statevector' (CPU) 에서만 지원됩니다 — "
            "density_matrix / mps / wgpu / cuda 백엔드는 미지원",
        ),
        (_five_kraus, UNSUPPORTED + "Kraus1q: ops 개수 5 (1..=4 만 지원)"),
    ],
    ids=["measure-then-gate", "measure-all-not-last", "reset", "control-flow", "toffoli", "fredkin", "unitary",
         "five-kraus"],
)
def test_refusals_are_value_errors_with_their_texts(build, text):
    with pytest.raises(ValueError) as e:
        run_gpu(build(), shots=10)
    assert str(e.value) == text


@pytest.mark.parametrize("n", [16, 20, 40])
def test_a_matrix_larger_than_the_device_holds_is_a_value_error(n):
    # Above 15 qubits the 32-bit kernel indices do not reach; 40 would need 2^83 bytes of host memory.
    with pytest.raises(ValueError) as e:
        run_gpu(k.Circuit(n))
    assert str(e.value).startswith(UNSUPPORTED + f"wgpu density: n_qubits={n} ")
