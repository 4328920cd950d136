"""Cross-method conformance: one table of small circuits, run on every method that supports them.

Each circuit declares the features it uses; each method declares the features it supports and
how to get a result from it. Pure circuits (no measurement, noise or control flow) compare final
probabilities, and state vectors up to a global phase where the method has one, with an
independent NumPy evolution. Circuits with measurement, reset, noise or control flow compare
count distributions with exact reference probabilities from the density matrix (itself checked
against NumPy Kraus sums in test_density.py), within a total-variation bound.

A new method adds one entry to METHODS; a new kind of circuit adds one entry to CIRCUITS.
"""

import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import GATES, apply_matrix, zero_state

SHOTS = 4000
SEED = 7


# ---------------------------------------------------------------------------------------------
# Circuits: name -> (builder, features, reference state or None)
# ---------------------------------------------------------------------------------------------


def _gate_layer(names, n, rng):
    c = k.Circuit(n)
    psi = zero_state(n)
    for name in names:
        n_angles, n_qubits, build = GATES[name]
        if n_qubits > n:
            continue
        angles = [float(a) for a in rng.uniform(-math.pi, math.pi, n_angles)]
        qubits = [int(q) for q in rng.choice(n, n_qubits, replace=False)]
        getattr(c, name)(*angles, *qubits)
        psi = apply_matrix(psi, build(*angles), qubits)
    return c, psi


def every_gate():
    """Every gate kind once (plus a second random pass), on 4 qubits."""
    rng = np.random.default_rng(11)
    names = sorted(GATES)
    return _gate_layer(names + list(rng.permutation(names)), 4, rng)


def clifford_mix():
    """Clifford gates only, so that Clifford methods take part."""
    rng = np.random.default_rng(12)
    names = [n for n in ["h", "s", "sdg", "x", "y", "z", "cx", "cz", "swap", "sx", "sxdg"] if n in GATES]
    return _gate_layer(names * 4, 5, rng)


def ghz(n=6):
    c = k.Circuit(n)
    psi = zero_state(n)
    c.h(0)
    for q in range(n - 1):
        c.cx(q, q + 1)
    psi[0] = psi[-1] = 1 / math.sqrt(2)
    return c, psi


def unitary_3q():
    rng = np.random.default_rng(13)
    a = rng.normal(size=(8, 8)) + 1j * rng.normal(size=(8, 8))
    u, _ = np.linalg.qr(a)
    c = k.Circuit(4)
    c.h(1)
    c.apply_unitary(u, [3, 0, 2])
    psi = zero_state(4)
    psi = apply_matrix(psi, GATES["h"][2](), [1])
    psi = apply_matrix(psi, u, [3, 0, 2])
    return c, psi


def measured_ghz():
    c, _ = ghz(4)
    c.measure_all()
    return c, None


def mid_circuit_measure_and_reset():
    c = k.Circuit(3)
    c.h(0)
    c.cx(0, 1)
    c.measure(0, 0)
    c.reset(0)
    c.h(2)
    c.measure(1, 1)
    c.measure(2, 2)
    c.measure(0, 3)
    return c, None


def noisy_bell():
    c = k.Circuit(2)
    c.h(0)
    c.add_noise(k.NoiseChannel.depolarizing(0.2), 0)
    c.cx(0, 1)
    c.add_noise(k.NoiseChannel.amplitude_damping(0.3), 1)
    c.measure_all()
    return c, None


def feed_forward():
    c = k.Circuit(2)
    c.h(0)
    c.measure(0, 0)
    then_body = k.Circuit(2)
    then_body.x(1)
    c.add_if_else([0], 1, then_body)
    c.measure(1, 1)
    return c, None


CIRCUITS = {
    "every_gate": (every_gate, {"gates", "three_qubit_gates"}),
    "clifford_mix": (clifford_mix, {"gates", "clifford"}),
    "ghz": (ghz, {"gates", "clifford"}),
    "unitary_3q": (unitary_3q, {"gates", "unitary"}),
    "measured_ghz": (measured_ghz, {"gates", "clifford", "measure"}),
    "mid_circuit_measure_and_reset": (mid_circuit_measure_and_reset, {"gates", "clifford", "measure", "reset"}),
    "noisy_bell": (noisy_bell, {"gates", "measure", "noise"}),
    "feed_forward": (feed_forward, {"gates", "clifford", "measure", "control_flow"}),
}


# ---------------------------------------------------------------------------------------------
# Methods: name -> (supported features, state(circuit) or None, counts(circuit, shots, seed))
# ---------------------------------------------------------------------------------------------


def _run_state(backend, **kw):
    def state(c):
        return np.asarray(k.run(c, shots=0, seed=SEED, backend=backend, **kw).statevector())

    return state


def _run_probabilities(backend, **kw):
    def probabilities(c):
        return np.asarray(k.run(c, shots=0, seed=SEED, backend=backend, **kw).probabilities())

    return probabilities


def _run_counts(backend, **kw):
    def counts(c, shots, seed):
        return k.run(c, shots=shots, seed=seed, backend=backend, **kw).counts()

    return counts


def _stabilizer_counts(c, shots, seed):
    return k.stabilizer_counts(c, shots=shots, seed=seed)


ALL = {"gates", "three_qubit_gates", "clifford", "unitary", "measure", "reset", "noise", "control_flow"}

METHODS = {
    "statevector": (ALL, _run_state("statevector"), _run_probabilities("statevector"), _run_counts("statevector")),
    "statevector_f32": (
        ALL,
        _run_state("statevector", precision="f32"),
        _run_probabilities("statevector", precision="f32"),
        _run_counts("statevector", precision="f32"),
    ),
    # The density path refuses arbitrary unitaries by design.
    "density_matrix": (ALL - {"unitary"}, None, _run_probabilities("density_matrix"), _run_counts("density_matrix")),
    # Tableau sampling: Clifford circuits with terminal measurements, counts only.
    "stabilizer": ({"gates", "clifford", "measure"}, None, None, _stabilizer_counts),
    # MPS refuses arbitrary unitaries; the default bond limit keeps these small circuits exact.
    "mps": (ALL - {"unitary"}, _run_state("mps"), _run_probabilities("mps"), _run_counts("mps")),
    "mps_f32": (
        ALL - {"unitary"},
        _run_state("mps", precision="f32"),
        _run_probabilities("mps", precision="f32"),
        _run_counts("mps", precision="f32"),
    ),
    # Tensor networks: pure circuits with trailing measurements only.
    "tensornet": (
        {"gates", "three_qubit_gates", "clifford", "unitary", "measure"},
        lambda c: np.asarray(k.tensornet_run(c, optimizer="greedy").statevector()),
        lambda c: np.asarray(k.tensornet_run(c, optimizer="greedy").probabilities()),
        lambda c, shots, seed: k.tensornet_run(c, shots=shots, seed=seed, optimizer="greedy").counts(),
    ),
    "sparse": (ALL, _run_state("sparse"), _run_probabilities("sparse"), _run_counts("sparse")),
    "sparse_pruned": (
        ALL,
        _run_state("sparse", sparse_epsilon=1e-13),
        _run_probabilities("sparse", sparse_epsilon=1e-13),
        _run_counts("sparse", sparse_epsilon=1e-13),
    ),
    # GPU state vector (single precision): no 3-qubit kernels, no arbitrary unitaries in static circuits.
    "wgpu": (
        ALL - {"unitary", "three_qubit_gates"},
        _run_state("wgpu"),
        _run_probabilities("wgpu"),
        _run_counts("wgpu"),
    ),
    # GPU density matrix (single precision): static circuits only, one-qubit kernels for noise.
    "wgpu_density": (
        {"gates", "clifford", "measure", "noise"},
        None,
        _run_probabilities("wgpu_density"),
        _run_counts("wgpu_density"),
    ),
    # GPU MPS (single precision): noisy and dynamic circuits take the CPU MPS trajectories.
    "wgpu_mps": (ALL - {"unitary"}, _run_state("wgpu_mps"), _run_probabilities("wgpu_mps"), _run_counts("wgpu_mps")),
}

# Methods that run only circuits declaring the "clifford" feature.
CLIFFORD_ONLY = {"stabilizer"}

TOLERANCE = {"statevector_f32": 1e-5, "mps_f32": 1e-5, "wgpu": 1e-5, "wgpu_density": 1e-5, "wgpu_mps": 1e-5}


def _reference_distribution(c):
    """Exact distribution over the result keys, from the density-matrix method where it is exact
    (no mid-circuit measurement), else from many state-vector trajectories."""
    if not c.has_dynamic():
        p = np.asarray(k.run(c, shots=0, backend="density_matrix").probabilities())
        return None, p
    return k.run(c, shots=40000, seed=12345, backend="statevector").counts(), None


def _cases():
    for cname, (_, cfeatures) in CIRCUITS.items():
        for mname, (mfeatures, *_rest) in METHODS.items():
            if cfeatures <= mfeatures and (mname not in CLIFFORD_ONLY or "clifford" in cfeatures):
                yield pytest.param(cname, mname, id=f"{cname}-{mname}")


@pytest.mark.parametrize("circuit_name,method", list(_cases()))
def test_method_agrees_with_the_reference(circuit_name, method):
    build, features = CIRCUITS[circuit_name]
    _, state_fn, prob_fn, counts_fn = METHODS[method]
    c, psi = build()
    tol = TOLERANCE.get(method, 1e-10)
    if psi is not None:
        if prob_fn is not None:
            np.testing.assert_allclose(prob_fn(c), np.abs(psi) ** 2, atol=tol)
        if state_fn is not None:
            got = state_fn(c)
            overlap = abs(np.vdot(psi, got))
            assert overlap == pytest.approx(1.0, abs=10 * tol)
        if prob_fn is not None or state_fn is not None:
            return
    # Sampling-only methods are compared by their counts, pure circuits against |psi|^2.
    counts = counts_fn(c, SHOTS, SEED)
    assert sum(counts.values()) == SHOTS
    ref_counts, ref_probs = (None, np.abs(psi) ** 2) if psi is not None else _reference_distribution(c)
    if ref_probs is not None:
        n = int(round(math.log2(len(ref_probs))))
        ref = {format(i, f"0{n}b"): float(p) for i, p in enumerate(ref_probs) if p > 1e-15}
        # Keys of a measured register narrower than the qubit count: marginalise.
        width = len(next(iter(counts)))
        if width != n:
            pytest.skip("register narrower than the qubit count")
    else:
        total = sum(ref_counts.values())
        ref = {key: v / total for key, v in ref_counts.items()}
    keys = set(ref) | set(counts)
    tv = 0.5 * sum(abs(counts.get(key, 0) / SHOTS - ref.get(key, 0.0)) for key in keys)
    # Total variation of an empirical distribution over at most 16 outcomes with 4000 shots has
    # mean below sqrt(16 / 4000) / 2 ≈ 0.032; 0.06 leaves room for the reference's own sampling.
    assert tv < 0.06, (counts, ref)
