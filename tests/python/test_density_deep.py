"""Deep circuits on the density matrix: long runs of gates on a few qubits (which the method
multiplies out into one unitary before touching rho), every gate kind, noise between the runs,
against a dense NumPy evolution in both precisions; and a deep circuit read from OpenQASM against
the state-vector method (rho = |psi><psi| for a circuit without noise)."""

import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import GATES, apply_matrix, ground, kraus_amplitude_damping, kraus_depolarizing

PRECISIONS = [("f64", 1e-12), ("f32", 2e-5)]


def evolve(rho, ops, operands):
    """sum K rho K^dagger, with rho read as a vector of 2n qubits: element (r, c) at r * dim + c, so
    K acts on the row bits (qubit q at bit q + n) and conj(K) on the column bits."""
    dim = rho.shape[0]
    n = dim.bit_length() - 1
    flat = rho.reshape(-1)
    out = np.zeros_like(flat)
    for op in ops:
        op = np.asarray(op, dtype=complex)
        out += apply_matrix(apply_matrix(flat, op, [q + n for q in operands]), op.conj(), list(operands))
    return out.reshape(dim, dim)


def deep_noisy_circuit(rng, n, runs, per_run, width):
    """`runs` runs of `per_run` random gates, each run on `width` random qubits, a channel after
    each run; the same circuit in the module and in the reference."""
    c = k.Circuit(n)
    rho = ground(n)
    for r in range(runs):
        pool = [int(q) for q in rng.choice(n, width, replace=False)]
        names = [g for g in sorted(GATES) if GATES[g][1] <= width]
        for _ in range(per_run):
            name = names[rng.integers(len(names))]
            n_angles, n_qubits, build = GATES[name]
            angles = [float(a) for a in rng.uniform(-math.pi, math.pi, n_angles)]
            qubits = [int(q) for q in rng.choice(pool, n_qubits, replace=False)]
            getattr(c, name)(*angles, *qubits)
            rho = evolve(rho, [build(*angles)], qubits)
        if r % 2 == 0:
            c.add_noise(k.NoiseChannel.depolarizing(0.05), pool[0])
            rho = evolve(rho, kraus_depolarizing(0.05), [pool[0]])
        else:
            c.add_noise(k.NoiseChannel.amplitude_damping(0.1), pool[-1])
            rho = evolve(rho, kraus_amplitude_damping(0.1), [pool[-1]])
    return c, rho


_CASES = {}


def case(n, runs, per_run, width, seed):
    """The circuit and its reference, built once for both precisions."""
    key = (n, runs, per_run, width, seed)
    if key not in _CASES:
        _CASES[key] = deep_noisy_circuit(np.random.default_rng(seed), n, runs, per_run, width)
    return _CASES[key]


# 9 qubits: rho is larger than one cache block in both precisions, so the gates and channels are
# applied block by block.
@pytest.mark.parametrize("precision, tol", PRECISIONS)
@pytest.mark.parametrize(
    "n, runs, per_run, width, seed", [(4, 4, 60, 3, 1), (6, 3, 80, 4, 2), (7, 2, 50, 2, 3), (9, 2, 6, 4, 4)]
)
def test_deep_noisy_runs_match_the_dense_evolution(precision, tol, n, runs, per_run, width, seed):
    c, rho = case(n, runs, per_run, width, seed)
    got = k.run(c, shots=0, seed=1, backend="density_matrix", precision=precision).density_matrix()
    np.testing.assert_allclose(got, rho, rtol=0, atol=tol)


def test_seeded_counts_of_a_deep_circuit_repeat_and_follow_the_diagonal():
    c, rho = deep_noisy_circuit(np.random.default_rng(8), 4, 3, 60, 4)
    c.measure_all()
    shots = 20000
    a = k.run(c, shots=shots, seed=12, backend="density_matrix").counts()
    assert a == k.run(c, shots=shots, seed=12, backend="density_matrix").counts()
    p = np.real(np.diag(rho))
    for i, pi in enumerate(p):
        key = format(i, "04b")
        assert a.get(key, 0) / shots == pytest.approx(pi, abs=5 * math.sqrt(pi * (1 - pi) / shots) + 1e-9)


def test_deep_qasm_circuit_agrees_with_the_state_vector():
    """A long repeated block of rotations and CX on 5 qubits (QASM text), no noise."""
    rng = np.random.default_rng(4)
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', "qreg q[5];"]
    for _ in range(600):
        a, b = (int(x) for x in rng.choice(5, 2, replace=False))
        lines.append(f"rz({rng.uniform(-3, 3):.6f}) q[{a}];")
        lines.append(f"ry({rng.uniform(-3, 3):.6f}) q[{b}];")
        lines.append(f"cx q[{a}],q[{b}];")
    c = k.Circuit.from_qasm("\n".join(lines))
    psi = np.asarray(k.run(c, shots=0, backend="statevector").statevector())
    rho = k.run(c, shots=0, backend="density_matrix").density_matrix()
    np.testing.assert_allclose(rho, np.outer(psi, psi.conj()), rtol=0, atol=1e-12)
