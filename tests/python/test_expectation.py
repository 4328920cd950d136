"""SimulationResult.expectation(terms) for state-vector and density results: random Pauli sums
against a dense NumPy computation, the code convention (codes[q] acts on qubit q), textbook values,
large registers (the parallel sum), and the errors (lengths, codes, argument shapes)."""

import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import GATES, I2, X, Y, Z, apply_matrix, zero_state

PAULIS = [I2, X, Y, Z]


def pauli_matrix(codes):
    m = np.eye(1)
    for code in codes:  # qubit 0 is the least significant bit: it goes rightmost in the kron
        m = np.kron(PAULIS[code], m)
    return m


def apply_string(psi, codes):
    """P psi without building P: one 2x2 matrix per qubit."""
    for q, code in enumerate(codes):
        if code:
            psi = apply_matrix(psi, PAULIS[code], [q])
    return psi


def random_circuit(rng, n, depth, noise=False):
    c = k.Circuit(n)
    psi = zero_state(n)
    names = ["h", "rx", "ry", "rz", "u", "cx", "cz", "cu", "rxx", "iswap", "ccx"]
    for _ in range(depth):
        name = str(rng.choice([m for m in names if GATES[m][1] <= n]))
        n_angles, n_qubits, build = GATES[name]
        angles = [float(a) for a in rng.uniform(-3, 3, n_angles)]
        qubits = [int(q) for q in rng.choice(n, n_qubits, replace=False)]
        getattr(c, name)(*angles, *qubits)
        psi = apply_matrix(psi, build(*angles), qubits)
    return c, psi


def random_terms(rng, n, count):
    return [
        ([int(x) for x in rng.integers(0, 4, n)], float(rng.normal()), float(rng.normal()))
        for _ in range(count)
    ]


def dense_value(terms, rho):
    """Re sum_k c_k Tr(rho P_k), the imaginary part of every coefficient included."""
    total = 0j
    for codes, re, im in terms:
        total += complex(re, im) * np.trace(rho @ pauli_matrix(codes))
    return total.real


@pytest.mark.parametrize("n", [1, 2, 3, 5])
@pytest.mark.parametrize("precision, tol", [("f64", 1e-12), ("f32", 2e-6)])
def test_random_pauli_sums_on_state_vectors(n, precision, tol):
    rng = np.random.default_rng(100 + n)
    for _ in range(4):
        c, psi = random_circuit(rng, n, 10)
        terms = random_terms(rng, n, 6)
        r = k.run(c, shots=0, precision=precision)
        want = dense_value(terms, np.outer(psi, psi.conj()))
        assert r.expectation(terms) == pytest.approx(want, abs=tol * 10)


@pytest.mark.parametrize("n", [1, 2, 4])
@pytest.mark.parametrize("precision, tol", [("f64", 1e-12), ("f32", 2e-6)])
def test_random_pauli_sums_on_density_results(n, precision, tol):
    rng = np.random.default_rng(200 + n)
    for _ in range(4):
        c, _ = random_circuit(rng, n, 8)
        for q in range(n):
            c.add_noise(k.NoiseChannel.depolarizing(float(rng.uniform(0, 1))), q)
            c.add_noise(k.NoiseChannel.amplitude_damping(float(rng.uniform(0, 1))), q)
        r = k.run(c, shots=0, backend="density_matrix", precision=precision)
        rho = r.density_matrix().astype(complex)
        terms = random_terms(rng, n, 6)
        assert r.expectation(terms) == pytest.approx(dense_value(terms, rho), abs=tol * 10)


def test_density_and_state_vector_agree_on_pure_states():
    rng = np.random.default_rng(3)
    c, _ = random_circuit(rng, 3, 15)
    sv = k.run(c, shots=0)
    dm = k.run(c, shots=0, backend="density_matrix")
    for _ in range(10):
        terms = random_terms(rng, 3, 3)
        assert sv.expectation(terms) == pytest.approx(dm.expectation(terms), abs=1e-12)


@pytest.mark.parametrize("backend", ["statevector", "density_matrix"])
def test_textbook_values(backend):
    def run(c):
        return k.run(c, shots=0, backend=backend)

    zero = run(k.Circuit(1))
    assert zero.expectation([([3], 1.0, 0.0)]) == pytest.approx(1.0)
    assert zero.expectation([([1], 1.0, 0.0)]) == pytest.approx(0.0)
    assert zero.expectation([([2], 1.0, 0.0)]) == pytest.approx(0.0)
    assert zero.expectation([([0], 1.0, 0.0)]) == pytest.approx(1.0)
    plus = k.Circuit(1)
    plus.h(0)
    assert run(plus).expectation([([1], 1.0, 0.0)]) == pytest.approx(1.0)
    bell = k.Circuit(2)
    bell.h(0)
    bell.cx(0, 1)
    b = run(bell)
    for codes, want in [([1, 1], 1.0), ([2, 2], -1.0), ([3, 3], 1.0), ([3, 0], 0.0), ([1, 2], 0.0)]:
        assert b.expectation([(codes, 1.0, 0.0)]) == pytest.approx(want, abs=1e-12), codes
    # codes[0] is qubit 0: X on qubit 0 only
    one = k.Circuit(2)
    one.x(0)
    o = run(one)
    assert o.expectation([([3, 0], 1.0, 0.0)]) == pytest.approx(-1.0)
    assert o.expectation([([0, 3], 1.0, 0.0)]) == pytest.approx(1.0)
    # weights, the empty sum, and an imaginary coefficient that contributes nothing real
    assert b.expectation([([1, 1], 0.5, 0.0), ([2, 2], 2, 0), ([0, 0], -1.25, 3.0)]) == pytest.approx(-2.75)
    assert b.expectation([]) == 0.0
    assert b.expectation([([0, 0], 0.0, 1.0)]) == 0.0
    assert type(b.expectation([])) is float


def test_mixed_state_values():
    # depolarizing(1) on both qubits of a Bell pair: I/4, every non-identity string gives 0
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.add_noise(k.NoiseChannel.depolarizing(1.0), 0)
    c.add_noise(k.NoiseChannel.depolarizing(1.0), 1)
    r = k.run(c, shots=0, backend="density_matrix")
    for codes in ([1, 1], [2, 2], [3, 3], [3, 0], [0, 1]):
        assert r.expectation([(codes, 1.0, 0.0)]) == pytest.approx(0.0, abs=1e-15)
    assert r.expectation([([0, 0], 1.0, 0.0)]) == pytest.approx(1.0)


@pytest.mark.parametrize("precision, tol", [("f64", 1e-10), ("f32", 1e-5)])
def test_large_register_matches_qubit_by_qubit_reference(precision, tol):
    # 14 qubits: 16384 amplitudes, the parallel sum
    rng = np.random.default_rng(14)
    n = 14
    c, psi = random_circuit(rng, n, 40)
    r = k.run(c, shots=0, precision=precision)
    stored = r.statevector().astype(complex)
    for _ in range(5):
        codes = [int(x) for x in rng.integers(0, 4, n)]
        want = np.vdot(stored, apply_string(stored, codes)).real
        got = r.expectation([(codes, 1.0, 0.0)])
        assert got == pytest.approx(want, abs=tol)
        assert got == r.expectation([(codes, 1.0, 0.0)])  # same bits every time
        assert got == pytest.approx(np.vdot(psi, apply_string(psi, codes)).real, abs=10 * tol)


@pytest.mark.parametrize("backend", ["statevector", "density_matrix"])
def test_errors(backend):
    bell = k.Circuit(2)
    bell.h(0)
    bell.cx(0, 1)
    r = k.run(bell, shots=0, backend=backend)
    with pytest.raises(ValueError) as e:
        r.expectation([([3], 1.0, 0.0)])
    assert str(e.value) == "expectation(): Pauli string 길이 1 가 큐비트 수 2 와 불일치"
    # every length is checked before any code
    with pytest.raises(ValueError) as e:
        r.expectation([([9, 9], 1.0, 0.0), ([0, 0, 0], 1.0, 0.0)])
    assert str(e.value) == "expectation(): Pauli string 길이 3 가 큐비트 수 2 와 불일치"
    for bad in (4, 7, 255):
        with pytest.raises(ValueError) as e:
            r.expectation([([0, 0], 1.0, 0.0), ([1, bad], 1.0, 0.0)])
        assert str(e.value) == f"invalid Pauli code {bad} (0=I,1=X,2=Y,3=Z)"
    with pytest.raises(OverflowError):
        r.expectation([([0, 256], 1.0, 0.0)])
    with pytest.raises(TypeError):
        r.expectation([("ZZ", 1.0, 0.0)])
    with pytest.raises(TypeError):
        r.expectation([([3, 3], 1.0)])
    with pytest.raises(TypeError):
        r.expectation("ZZ")
    # the result stays usable
    assert r.expectation([([3, 3], 1.0, 0.0)]) == pytest.approx(1.0)
