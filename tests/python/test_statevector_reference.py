"""Final states of random circuits over the whole gate set and of random unitaries, against a
dense NumPy evolution written from the gate matrices (gate_reference.py)."""

import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import GATES, random_circuit, apply_matrix, zero_state


def random_unitary(rng, d):
    z = (rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))) / math.sqrt(2)
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


@pytest.mark.parametrize("seed", range(6))
def test_random_circuits_of_every_gate_match_reference(seed):
    rng = np.random.default_rng(1000 + seed)
    circuit, expected = random_circuit(rng, 5, 80)
    got = k.run(circuit, shots=0).statevector()
    assert got.dtype == np.complex128
    np.testing.assert_allclose(got, expected, atol=1e-10)


@pytest.mark.parametrize("name", sorted(GATES))
def test_each_gate_alone_on_a_random_state(name):
    # A random product-of-rotations prefix makes every amplitude non-zero, so a wrong entry of
    # any gate matrix or a swapped operand shows up.
    rng = np.random.default_rng(abs(hash(name)) % 2**32)
    n = 4
    circuit = k.Circuit(n)
    psi = zero_state(n)
    for q in range(n):
        a, b = (float(x) for x in rng.uniform(0, 2 * math.pi, 2))
        circuit.ry(a, q)
        circuit.rz(b, q)
        psi = apply_matrix(psi, GATES["ry"][2](a), [q])
        psi = apply_matrix(psi, GATES["rz"][2](b), [q])
    n_angles, n_qubits, build = GATES[name]
    angles = [float(x) for x in rng.uniform(-3, 3, n_angles)]
    # operands in a non-sorted order so operand roles are checked
    qubits = [3, 1, 2][:n_qubits] if n_qubits > 1 else [2]
    getattr(circuit, name)(*angles, *qubits)
    psi = apply_matrix(psi, build(*angles), qubits)
    np.testing.assert_allclose(k.run(circuit, shots=0).statevector(), psi, atol=1e-12)


@pytest.mark.parametrize("seed", range(4))
def test_single_precision_tracks_reference(seed):
    rng = np.random.default_rng(2000 + seed)
    circuit, expected = random_circuit(rng, 4, 40)
    got = k.run(circuit, shots=0, precision="f32").statevector()
    assert got.dtype == np.complex64
    np.testing.assert_allclose(got, expected, atol=2e-5)


@pytest.mark.parametrize("seed", range(5))
def test_random_unitaries_match_reference(seed):
    rng = np.random.default_rng(3000 + seed)
    n = 5
    circuit, psi = random_circuit(rng, n, 10)
    for _ in range(4):
        kq = int(rng.integers(1, 4))
        targets = [int(q) for q in rng.choice(n, kq, replace=False)]
        u = random_unitary(rng, 1 << kq)
        circuit.apply_unitary(u, targets)
        psi = apply_matrix(psi, u, targets)
    np.testing.assert_allclose(k.run(circuit, shots=0).statevector(), psi, atol=1e-10)


def test_unitary_target_order_is_bit_order_of_matrix():
    # A non-symmetric permutation: |b0 b1> -> cyclic shift over the 4 basis states.
    perm = np.zeros((4, 4), dtype=np.complex128)
    for i in range(4):
        perm[(i + 1) % 4, i] = 1
    for targets in ([0, 2], [2, 0]):
        c = k.Circuit(3)
        c.x(targets[0])  # operand 0 set: matrix index 1 -> 2, so operand 1 set, operand 0 clear
        c.apply_unitary(perm, targets)
        sv = k.run(c, shots=0).statevector()
        expected = zero_state(3)
        expected = apply_matrix(expected, GATES["x"][2](), [targets[0]])
        expected = apply_matrix(expected, perm, targets)
        np.testing.assert_allclose(sv, expected, atol=1e-12)
        assert abs(sv[1 << targets[1]]) == pytest.approx(1.0)


def test_strided_and_broadcast_matrices_are_read_element_by_element():
    rng = np.random.default_rng(7)
    u = random_unitary(rng, 4)
    cases = [
        np.asfortranarray(u),  # column-major
        u.T.copy().T,  # transposed view of a transposed copy
        np.ascontiguousarray(np.flip(np.flip(u, 0), 1))[::-1, ::-1],  # negative strides
    ]
    for m in cases:
        c = k.Circuit(2)
        c.h(0)
        c.apply_unitary(m, [0, 1])
        expected = apply_matrix(apply_matrix(zero_state(2), GATES["h"][2](), [0]), u, [0, 1])
        np.testing.assert_allclose(k.run(c, shots=0).statevector(), expected, atol=1e-12)
    # A broadcast (zero-stride) 2x2 array holds four equal elements, not an empty matrix.
    b = np.broadcast_to(np.complex128(0.5 + 0.5j), (2, 2))
    assert b.strides == (0, 0)
    c = k.Circuit(1)
    c.apply_unitary(b, [0])
    np.testing.assert_allclose(k.run(c, shots=0).statevector(), [0.5 + 0.5j, 0.5 + 0.5j], atol=1e-15)


@pytest.mark.parametrize("phi", [math.pi, 0.3, -1.2])
def test_global_phase_multiplies_the_final_state(phi):
    rng = np.random.default_rng(11)
    circuit, psi = random_circuit(rng, 3, 15)
    circuit.global_phase = phi
    np.testing.assert_allclose(k.run(circuit, shots=0).statevector(), np.exp(1j * phi) * psi, atol=1e-12)


def test_probabilities_are_squared_magnitudes_in_each_precision():
    rng = np.random.default_rng(5)
    circuit, psi = random_circuit(rng, 4, 30)
    p64 = k.run(circuit, shots=0).probabilities()
    assert p64.dtype == np.float64
    np.testing.assert_allclose(p64, np.abs(psi) ** 2, atol=1e-12)
    r32 = k.run(circuit, shots=0, precision="f32")
    p32 = r32.probabilities()
    sv32 = r32.statevector()
    assert p32.dtype == np.float32
    # computed in single precision from the single-precision amplitudes
    expected32 = sv32.real * sv32.real + sv32.imag * sv32.imag
    np.testing.assert_array_equal(p32, expected32.astype(np.float32))
