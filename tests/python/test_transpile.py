"""Circuit.unitary and the transpiler methods: rewrites checked against an independent NumPy
simulation of the full unitary (global phase included), argument checks and messages."""

import cmath
import inspect
import math

import numpy as np
import pytest

from gate_reference import GATES, R2
from orvek_sim import kelvo_python as kp

Circuit = kp.Circuit
PI = math.pi

# ---------------------------------------------------------------------------------------------
# Independent reference: the textbook gate matrices of gate_reference.py (qubit 0 least
# significant, matrix index bit j belongs to the j-th operand).

def gate_matrix(name, params):
    return np.asarray(GATES[name][2](*params), dtype=complex)


def apply(state, n, matrix, targets):
    """Applies a 2^k x 2^k matrix to a batch of states of shape (2,)*n + (batch,)."""
    k = len(targets)
    m = matrix.reshape((2,) * (2 * k))  # axes: row bits k-1..0, then column bits k-1..0
    axes = [n - 1 - targets[j] for j in reversed(range(k))]
    out = np.tensordot(m, state, axes=(list(range(k, 2 * k)), axes))
    return np.moveaxis(out, list(range(k)), axes)


def reference_unitary(circuit, unitaries):
    """Full unitary of `circuit`, read through instructions(); the matrices of its "unitary"
    entries come from `unitaries` (targets, matrix) in order, entries that the circuit no longer
    holds being skipped."""
    n = circuit.num_qubits()
    dim = 2**n
    state = np.eye(dim, dtype=complex).reshape((2,) * n + (dim,))
    queue = list(unitaries)
    for name, qubits, params in circuit.instructions():
        if name == "unitary":
            while list(queue[0][0]) != list(qubits):
                queue.pop(0)
            matrix = queue.pop(0)[1]
        else:
            matrix = gate_matrix(name, params)
        state = apply(state, n, matrix, qubits)
    return state.reshape(dim, dim) * cmath.exp(1j * circuit.global_phase)


def haar_2x2(rng):
    a, b = rng.normal(size=2) + 1j * rng.normal(size=2)
    norm = math.sqrt(abs(a) ** 2 + abs(b) ** 2)
    a, b = a / norm, b / norm
    ph = cmath.exp(1j * rng.uniform(-PI, PI))
    return ph * np.array([[a, -np.conj(b)], [b, np.conj(a)]], dtype=complex)


ONE_QUBIT = [("h", 0), ("x", 0), ("y", 0), ("z", 0), ("s", 0), ("sdg", 0), ("t", 0), ("tdg", 0), ("sx", 0),
             ("sxdg", 0), ("rx", 1), ("ry", 1), ("rz", 1), ("p", 1), ("u2", 2), ("u", 3), ("id", 0)]
MULTI = [("cx", 0, 2), ("cz", 0, 2), ("cy", 0, 2), ("ch", 0, 2), ("crx", 1, 2), ("cry", 1, 2), ("crz", 1, 2),
         ("cp", 1, 2), ("swap", 0, 2), ("iswap", 0, 2), ("rxx", 1, 2), ("ryy", 1, 2), ("rzz", 1, 2),
         ("dcx", 0, 2), ("rzx", 1, 2), ("ccx", 0, 3), ("cswap", 0, 3)]


def random_circuit(rng, n=4, length=24):
    """A circuit mixing every rewritable gate, the 2x2 `unitary` method and arbitrary one- and
    two-qubit unitaries; angles are often multiples of pi/2 so that the peephole rules fire."""
    c = Circuit(n)
    c.global_phase = float(rng.uniform(-3, 3))
    unitaries = []

    def angle():
        return float(rng.integers(-8, 9) * PI / 2) if rng.random() < 0.5 else float(rng.uniform(-7, 7))

    for _ in range(length):
        r = rng.random()
        if r < 0.45:
            name, npar = ONE_QUBIT[rng.integers(len(ONE_QUBIT))]
            getattr(c, name)(*[angle() for _ in range(npar)], int(rng.integers(n)))
        elif r < 0.88:
            name, npar, arity = MULTI[rng.integers(len(MULTI))]
            qubits = [int(q) for q in rng.permutation(n)[:arity]]
            getattr(c, name)(*[angle() for _ in range(npar)], *qubits)
        elif r < 0.93:
            c.unitary(haar_2x2(rng), int(rng.integers(n)))
        elif r < 0.97:
            m = haar_2x2(rng)
            q = int(rng.integers(n))
            c.apply_unitary(m, [q])
            unitaries.append(([q], m))
        else:
            m = np.kron(haar_2x2(rng), haar_2x2(rng))  # kron(B, A): A on the first target
            qubits = [int(q) for q in rng.permutation(n)[:2]]
            c.apply_unitary(m, qubits)
            unitaries.append((qubits, m))
    return c, unitaries


def max_diff(a, b):
    return float(np.max(np.abs(a - b)))


# ---------------------------------------------------------------------------------------------
# The reference itself, on textbook identities, so that a shared mistake cannot hide.

def test_reference_identities():
    c = Circuit(2)
    c.h(1)
    c.cx(1, 0)
    psi = reference_unitary(c, [])[:, 0]
    assert np.allclose(psi, [R2, 0, 0, R2])
    # X on qubit 1 takes |00> to |10> = index 2.
    c = Circuit(2)
    c.x(1)
    assert reference_unitary(c, [])[2, 0] == 1


# ---------------------------------------------------------------------------------------------
# Rewrites and the peephole pass keep the full unitary, global phase included.

def test_random_circuits_keep_their_unitary_through_every_rewrite():
    rng = np.random.default_rng(20240607)
    for i in range(200):
        src, unitaries = random_circuit(rng)
        expected = reference_unitary(src, unitaries)
        before = src.instructions()

        cx = src.transpile_cx_basis()
        ibm = src.transpile_ibm_basis()
        assert src.instructions() == before, "rewrites must leave the source unchanged"
        assert cx.is_cx_basis() and ibm.is_cx_basis()
        assert ibm.is_zsx_basis(), f"circuit {i}"
        assert max_diff(reference_unitary(cx, unitaries), expected) < 1e-10, f"cx, circuit {i}"
        assert max_diff(reference_unitary(ibm, unitaries), expected) < 1e-10, f"ibm, circuit {i}"

        passes = src.transpile()
        assert 1 <= passes <= 16
        assert max_diff(reference_unitary(src, unitaries), expected) < 1e-10, f"peephole, circuit {i}"
        ibm.transpile()
        assert max_diff(reference_unitary(ibm, unitaries), expected) < 1e-10, f"peephole of ibm, circuit {i}"


def test_engine_state_vectors_agree_after_every_rewrite():
    rng = np.random.default_rng(77)
    for i in range(60):
        src, unitaries = random_circuit(rng, length=16)
        expected = reference_unitary(src, unitaries)[:, 0]
        got = kp.run(src, shots=0).statevector()
        assert max_diff(got, expected) < 1e-10, f"source, circuit {i}"
        for out in (src.transpile_cx_basis(), src.transpile_ibm_basis()):
            assert max_diff(kp.run(out, shots=0).statevector(), expected) < 1e-10, f"circuit {i}"
        src.transpile()
        assert max_diff(kp.run(src, shots=0).statevector(), expected) < 1e-10, f"peephole, circuit {i}"


def test_rewrites_keep_the_classical_bit_count():
    c = Circuit(2)
    c.x(0)
    c.cz(0, 1)
    c.measure(0, 3)
    for out in (c.transpile_cx_basis(), c.transpile_ibm_basis()):
        counts = kp.run(out, shots=8, seed=3).counts()
        assert counts == {"1000": 8}


def test_rewrites_return_a_new_circuit_of_the_same_class():
    c = Circuit(3)
    c.swap(0, 2)
    for out in (c.transpile_cx_basis(), c.transpile_ibm_basis()):
        assert type(out) is Circuit
        assert out is not c
        assert out.num_qubits() == 3
    assert c.instructions() == [("swap", [0, 2], [])]


def test_rewrites_keep_phase_and_other_instructions():
    c = Circuit(2)
    c.global_phase = 0.5
    c.measure(0, 3)
    c.reset(1)
    out = c.transpile_cx_basis()
    assert out.global_phase == 0.5
    assert out.instructions() == [("measure", [0], [3.0]), ("reset", [1], [])]


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda c: c.cu3(0.1, 0.2, 0.3, 0, 1), "CU3(0.1, 0.2, 0.3)"),
        (lambda c: c.cu(1.0, 0.2, 0.3, 1e-7, 1, 0), "CU(1.0, 0.2, 0.3, 1e-7)"),
        (lambda c: c.ecr(0, 1), "Ecr"),
        (lambda c: c.xx_plus_yy(2.0, 0, 1), "XxPlusYy(2.0)"),
        (lambda c: c.xx_minus_yy(-0.5, 0, 1), "XxMinusYy(-0.5)"),
    ],
)
def test_unsupported_kinds_raise_the_display_text(build, text):
    c = Circuit(2)
    c.h(0)
    c.measure(1, 0)
    c.cz(0, 1)
    build(c)
    before = c.instructions()
    message = ("CX-basis transpile 실패: " + text + " 는 CX-basis 직접 분해가 미구현입니다. Python "
               '`circuit.unitary(gate.to_matrix(), qubits, decompose="cx")` (KAK 합성) 을 사용하세요.')
    for method in (c.transpile_cx_basis, c.transpile_ibm_basis):
        with pytest.raises(ValueError) as err:
            method()
        assert str(err.value) == message
    assert c.instructions() == before


def test_ibm_basis_rebases_gates_already_in_the_basis():
    c = Circuit(1)
    c.x(0)
    out = c.transpile_ibm_basis()
    names = [name for name, _, _ in out.instructions()]
    assert names == ["sx", "rz", "sx", "x", "rz"]
    assert out.global_phase == pytest.approx(PI / 2, abs=1e-15)


# ---------------------------------------------------------------------------------------------
# Predicates.

def test_predicates():
    empty = Circuit(2)
    assert empty.is_cx_basis() and empty.is_zsx_basis()

    only_unitary = Circuit(2)
    only_unitary.apply_unitary(np.eye(4, dtype=complex), [0, 1])
    assert only_unitary.is_cx_basis() and only_unitary.is_zsx_basis()

    c = Circuit(3)
    for g in ("x", "sx", "id"):
        getattr(c, g)(0)
    c.rz(0.3, 1)
    c.cx(0, 1)
    c.measure(2, 0)
    assert c.is_cx_basis() and c.is_zsx_basis()
    c.h(2)
    assert c.is_cx_basis() and not c.is_zsx_basis()

    c = Circuit(3)
    c.cz(0, 1)
    assert not c.is_cx_basis() and not c.is_zsx_basis()
    c = Circuit(3)
    c.ccx(0, 1, 2)
    assert not c.is_cx_basis()


def test_control_flow_bodies_are_neither_counted_nor_rewritten():
    body = Circuit(2)
    body.h(0)
    body.h(0)
    body.cz(0, 1)
    c = Circuit(2)
    c.measure(0, 0)
    c.add_for_loop(2, body)
    assert c.is_cx_basis() and c.is_zsx_basis()
    nested = c.instructions_nested()
    assert c.transpile() == 1
    assert c.instructions_nested() == nested
    for out in (c.transpile_cx_basis(), c.transpile_ibm_basis()):
        assert out.instructions_nested() == nested


# ---------------------------------------------------------------------------------------------
# unitary(matrix, qubit, validate=True)

def test_unitary_appends_zyz_rotations_and_phase():
    rng = np.random.default_rng(5)
    for _ in range(50):
        m = haar_2x2(rng)
        c = Circuit(2)
        c.unitary(m, 1)
        assert [(name, q) for name, q, _ in c.instructions()] == [("rz", [1]), ("ry", [1]), ("rz", [1])]
        assert max_diff(reference_unitary(c, []), np.kron(m, np.eye(2))) < 1e-12


def test_unitary_of_identity_still_appends_three_rotations():
    c = Circuit(1)
    c.unitary(np.eye(2, dtype=complex), 0)
    assert c.instructions() == [("rz", [0], [0.0]), ("ry", [0], [0.0]), ("rz", [0], [0.0])]
    assert c.global_phase == 0.0


def _unchanged(c):
    return c.instructions() == [] and c.global_phase == 0.0


def test_unitary_checks_shape_then_unitarity_then_qubit():
    c = Circuit(2)
    with pytest.raises(ValueError) as err:
        c.unitary(np.eye(3, dtype=complex), 5)
    assert str(err.value) == "unitary: matrix 는 2×2 여야 합니다 (입력 shape=[3, 3])"
    with pytest.raises(ValueError) as err:
        c.unitary(np.zeros((2, 4), dtype=complex), 0, validate=False)
    assert str(err.value) == "unitary: matrix 는 2×2 여야 합니다 (입력 shape=[2, 4])"

    bad = np.array([[2, 0], [0, 1]], dtype=complex)
    with pytest.raises(ValueError) as err:
        c.unitary(bad, 5)
    assert str(err.value) == ("unitary: matrix is not unitary: (M·M†)[0,0] = 4+0i "
                              "(expected 1+0i, |error|=3.000e0, tol=1.000e-10)")
    with pytest.raises(ValueError) as err:
        c.unitary(bad, 5, validate=False)
    assert str(err.value) == "unitary: qubit 인덱스 5 가 범위를 벗어남 (n_qubits=2)"
    with pytest.raises(ValueError) as err:
        c.unitary(np.eye(2, dtype=complex), 2)
    assert str(err.value) == "unitary: qubit 인덱스 2 가 범위를 벗어남 (n_qubits=2)"
    assert _unchanged(c)


def test_unitary_reports_non_finite_entries_and_non_orthogonal_rows():
    c = Circuit(1)
    m = np.array([[1, 0], [complex(float("nan"), 0.5), 1]], dtype=complex)
    with pytest.raises(ValueError) as err:
        c.unitary(m, 0)
    assert str(err.value) == ("unitary: matrix is not unitary: (M·M†)[1,0] = NaN+0.5i "
                              "(expected 0+0i, |error|=NaN, tol=1.000e-10)")
    m = np.array([[1, 0], [0.6j, 0.8]], dtype=complex)
    with pytest.raises(ValueError) as err:
        c.unitary(m, 0)
    assert str(err.value) == ("unitary: matrix is not unitary: (M·M†)[0,1] = 0+-0.6i "
                              "(expected 0+0i, |error|=6.000e-1, tol=1.000e-10)")
    assert _unchanged(c)


def test_unitary_without_validation_accepts_anything_without_crashing():
    c = Circuit(1)
    c.unitary(np.array([[2, 0], [0, 1]], dtype=complex), 0, validate=False)
    c.unitary(np.full((2, 2), complex("nan+nanj")), 0, validate=False)
    assert len(c.instructions()) == 6


def test_unitary_reads_strided_arrays():
    rng = np.random.default_rng(1)
    m = haar_2x2(rng)
    big = np.zeros((4, 4), dtype=complex)
    big[::2, ::2] = m.T
    view = big[::2, ::2].T  # non-contiguous, transposed
    c = Circuit(1)
    c.unitary(view, 0)
    assert max_diff(reference_unitary(c, []), m) < 1e-12


@pytest.mark.parametrize(
    "matrix",
    [np.eye(2), np.eye(2, dtype=np.complex64), np.eye(2, dtype=complex).reshape(4), np.zeros((2, 2, 1), dtype=complex),
     [[1, 0], [0, 1]]],
)
def test_unitary_refuses_other_arrays_with_type_error(matrix):
    c = Circuit(1)
    with pytest.raises(TypeError):
        c.unitary(matrix, 0)
    assert _unchanged(c)


def test_unitary_argument_types():
    c = Circuit(1)
    with pytest.raises(OverflowError):
        c.unitary(np.eye(2, dtype=complex), -1)
    with pytest.raises(TypeError):
        c.unitary(np.eye(2, dtype=complex), 0, validate=1)
    c.unitary(matrix=np.eye(2, dtype=complex), qubit=0, validate=False)
    assert len(c.instructions()) == 3


# ---------------------------------------------------------------------------------------------
# transpile(max_iters=16)

def test_transpile_counts_passes_and_simplifies_in_place():
    c = Circuit(1)
    for _ in range(4):
        c.s(0)
    assert c.transpile() == 3
    assert c.instructions() == []

    c = Circuit(1)
    for _ in range(4):
        c.s(0)
    assert c.transpile(1) == 1
    assert c.instructions() == [("z", [0], []), ("z", [0], [])]
    assert c.transpile(max_iters=0) == 0
    assert len(c.instructions()) == 2


def test_transpile_tracks_phase_of_dropped_rotations():
    c = Circuit(1)
    c.rz(PI, 0)
    c.rz(PI, 0)
    c.transpile()
    assert c.instructions() == []
    assert c.global_phase == pytest.approx(PI, abs=0)
    c = Circuit(1)
    c.rx(-2 * PI, 0)
    c.ry(4 * PI, 0)
    c.transpile()
    assert c.instructions() == []
    assert c.global_phase == PI


def test_transpile_examples():
    c = Circuit(2)
    c.h(0)
    c.x(0)
    c.h(0)
    c.h(1)
    c.y(1)
    c.h(1)
    c.transpile()
    assert c.instructions() == [("z", [0], []), ("h", [1], []), ("y", [1], []), ("h", [1], [])]

    c = Circuit(2)
    c.rz(0.3, 0)
    c.x(1)
    c.rz(0.4, 0)
    assert c.transpile() == 1
    assert len(c.instructions()) == 3


def test_transpile_argument_checks():
    c = Circuit(1)
    with pytest.raises(OverflowError):
        c.transpile(-1)
    with pytest.raises(TypeError):
        c.transpile(1.5)


def test_methods_hold_the_circuit_while_converting_arguments():
    c = Circuit(1)
    c.x(0)

    class Sneaky:
        def __index__(self):
            c.h(0)
            return 1

    with pytest.raises(RuntimeError):
        c.transpile(Sneaky())
    with pytest.raises(RuntimeError):
        c.unitary(np.eye(2, dtype=complex), Sneaky())
    assert c.instructions() == [("x", [0], [])]


# ---------------------------------------------------------------------------------------------
# Signatures (text signature line of each docstring).

@pytest.mark.parametrize(
    "name, sig",
    [
        ("unitary", "(matrix, qubit, validate=True)"),
        ("transpile", "(max_iters=16)"),
        ("transpile_cx_basis", "()"),
        ("is_cx_basis", "()"),
        ("transpile_ibm_basis", "()"),
        ("is_zsx_basis", "()"),
    ],
)
def test_signatures(name, sig):
    assert str(inspect.signature(getattr(Circuit(1), name))) == sig
    assert str(inspect.signature(getattr(Circuit, name))) == "(self" + (", " if sig != "()" else "") + sig[1:]
    assert getattr(Circuit, name).__doc__.strip()  # the description after the signature line
