"""SimulationResult: counts, arrays (fresh copies, dtypes), expectation values against a dense
NumPy computation, per-kind messages and metadata."""

import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import GATES, apply_matrix, zero_state

PAULI = [np.eye(2), GATES["x"][2](), GATES["y"][2](), GATES["z"][2]()]
NOT_DENSITY = (
    "density_matrix(): statevector backend 결과입니다. statevector() 를 사용하거나 "
    "backend='density_matrix' 로 실행하세요"
)


def bell(measure=True):
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    if measure:
        c.measure_all()
    return c


def dense_pauli(codes):
    """Matrix of a code list (codes[q] acts on qubit q; qubit 0 is the least significant bit)."""
    m = np.eye(1)
    for code in codes:  # kron puts later factors on lower bits, so build from qubit 0 upward
        m = np.kron(PAULI[code], m)
    return m


# ---------------------------------------------------------------- counts and arrays

def test_counts_is_a_new_plain_dict():
    r = k.run(bell(), shots=100, seed=3)
    a = r.counts()
    assert type(a) is dict and all(type(key) is str and type(v) is int for key, v in a.items())
    a["xx"] = 1
    assert "xx" not in r.counts()


def test_empty_counts():
    assert k.run(bell(measure=False), shots=100).counts() == {}
    assert k.run(bell(), shots=0).counts() == {}


@pytest.mark.parametrize("precision, cdtype, fdtype", [("f64", np.complex128, np.float64), ("f32", np.complex64, np.float32)])
def test_array_dtypes_and_fresh_copies(precision, cdtype, fdtype):
    r = k.run(bell(), shots=0, precision=precision)
    assert r.precision == precision and r.backend == "statevector"
    a, b = r.statevector(), r.statevector()
    assert a.dtype == cdtype and a.shape == (4,) and a.flags.owndata or a.base is not None
    assert a is not b and not np.shares_memory(a, b)
    a[:] = 7
    np.testing.assert_allclose(b, [2**-0.5, 0, 0, 2**-0.5], atol=1e-6)
    np.testing.assert_allclose(r.statevector(), b)
    p, q = r.probabilities(), r.probabilities()
    assert p.dtype == fdtype and p.shape == (4,)
    p[:] = -1
    np.testing.assert_allclose(q, [0.5, 0, 0, 0.5], atol=1e-6)
    np.testing.assert_allclose(r.probabilities(), q)


def test_density_matrix_refused_on_statevector_result():
    r = k.run(bell(), shots=0)
    with pytest.raises(ValueError) as e:
        r.density_matrix()
    assert str(e.value) == NOT_DENSITY
    # the object stays usable
    assert r.statevector().shape == (4,)


def test_no_constructor_and_read_only_properties():
    with pytest.raises(TypeError):
        k.SimulationResult()
    r = k.run(bell(), shots=0)
    with pytest.raises(AttributeError):
        r.precision = "f32"
    with pytest.raises(AttributeError):
        r.something_else = 1


@pytest.mark.parametrize(
    "name",
    ["mps_max_bond_dim", "mps_final_norm_sq", "mps_truncation_error_sum", "mps_trunc_threshold",
     "mps_observed_max_bond_dim", "sparse_nnz", "sparse_peak_nnz"],
)
def test_method_specific_properties_are_none_on_statevector_results(name):
    assert getattr(k.run(bell(), shots=0), name) is None
    assert getattr(k.run(bell(), shots=0, precision="f32"), name) is None


# ---------------------------------------------------------------- expectation

def test_bell_expectations():
    r = k.run(bell(measure=False), shots=0)
    cases = [([1, 1], 1.0), ([2, 2], -1.0), ([3, 3], 1.0), ([3, 0], 0.0), ([0, 0], 1.0), ([1, 0], 0.0)]
    for codes, value in cases:
        assert r.expectation([(codes, 1.0, 0.0)]) == pytest.approx(value, abs=1e-12)
    # a weighted sum, accumulated term by term
    assert r.expectation([([1, 1], 0.5, 0), ([2, 2], 2, 0), ([0, 0], -1.25, 0.0)]) == pytest.approx(-2.75)


def test_single_qubit_textbook_values():
    zero = k.run(k.Circuit(1), shots=0)
    assert zero.expectation([([3], 1.0, 0.0)]) == pytest.approx(1.0)
    assert zero.expectation([([1], 1.0, 0.0)]) == pytest.approx(0.0)
    assert zero.expectation([([2], 1.0, 0.0)]) == pytest.approx(0.0)
    c = k.Circuit(1)
    c.h(0)
    assert k.run(c, shots=0).expectation([([1], 1.0, 0.0)]) == pytest.approx(1.0)


def test_empty_terms_and_imaginary_coefficients():
    r = k.run(bell(measure=False), shots=0)
    assert r.expectation([]) == 0.0
    assert r.expectation(()) == 0.0
    assert r.expectation([([0, 0], 0.0, 1.0)]) == 0.0
    assert type(r.expectation([])) is float


@pytest.mark.parametrize("precision, tol", [("f64", 1e-10), ("f32", 1e-5)])
@pytest.mark.parametrize("seed", range(3))
def test_random_pauli_sums_against_dense_matrices(seed, precision, tol):
    rng = np.random.default_rng(500 + seed)
    n = 4
    c = k.Circuit(n)
    psi = zero_state(n)
    names = sorted(GATES)
    for _ in range(30):
        name = names[rng.integers(len(names))]
        n_angles, n_qubits, build = GATES[name]
        angles = [float(a) for a in rng.uniform(-3, 3, n_angles)]
        qubits = [int(q) for q in rng.choice(n, n_qubits, replace=False)]
        getattr(c, name)(*angles, *qubits)
        psi = apply_matrix(psi, build(*angles), qubits)
    terms = []
    expected = 0j
    for _ in range(8):
        codes = [int(x) for x in rng.integers(0, 4, n)]
        re, im = (float(x) for x in rng.normal(size=2))
        terms.append((codes, re, im))
        expected += complex(re, im) * (psi.conj() @ dense_pauli(codes) @ psi)
    got = k.run(c, shots=0, precision=precision).expectation(terms)
    assert got == pytest.approx(expected.real, abs=tol)


def test_expectation_on_many_qubits_uses_the_same_sum():
    # 14 qubits (16384 amplitudes) crosses the parallel threshold
    n = 14
    c = k.Circuit(n)
    for q in range(n):
        c.ry(0.3 + 0.1 * q, q)
    r = k.run(c, shots=0)
    codes = [3] * n
    expected = math.prod(math.cos(0.3 + 0.1 * q) for q in range(n))
    assert r.expectation([(codes, 1.0, 0.0)]) == pytest.approx(expected, rel=1e-9)
    assert r.expectation([(codes, 1.0, 0.0)]) == r.expectation([(codes, 1.0, 0.0)])


def test_length_mismatch_message():
    r = k.run(bell(measure=False), shots=0)
    with pytest.raises(ValueError) as e:
        r.expectation([([3], 1.0, 0.0)])
    assert str(e.value) == "expectation(): Pauli string 길이 1 가 큐비트 수 2 와 불일치"
    # every term is checked before any is evaluated; the first offending one is named
    with pytest.raises(ValueError) as e:
        r.expectation([([4, 4], 1.0, 0.0), ([0, 0, 0], 1.0, 0.0)])
    assert str(e.value) == "expectation(): Pauli string 길이 3 가 큐비트 수 2 와 불일치"


@pytest.mark.parametrize("code", [4, 9, 255])
def test_invalid_code_is_value_error(code):
    r = k.run(bell(measure=False), shots=0)
    with pytest.raises(ValueError) as e:
        r.expectation([([0, 0], 1.0, 0.0), ([0, code], 1.0, 0.0)])
    assert str(e.value) == f"invalid Pauli code {code} (0=I,1=X,2=Y,3=Z)"


@pytest.mark.parametrize(
    "terms, exc",
    [
        ("ZZ", TypeError),
        ([("ZZ", 1.0, 0.0)], TypeError),
        ([([3, 3], 1.0)], TypeError),
        ([[[3, 3], 1.0, 0.0]], TypeError),  # a list, not a 3-tuple
        ([([3, 3], "1", 0.0)], TypeError),
        ([([3, 3], 1.0, None)], TypeError),
        ([([3.0, 3], 1.0, 0.0)], TypeError),
        (5, TypeError),
        (None, TypeError),
        ([([3, 256], 1.0, 0.0)], OverflowError),
        ([([3, -1], 1.0, 0.0)], OverflowError),
    ],
)
def test_malformed_terms_are_conversion_errors(terms, exc):
    r = k.run(bell(measure=False), shots=0)
    with pytest.raises(exc, match="'terms'"):
        r.expectation(terms)


def test_codes_may_be_any_integer_sequence():
    r = k.run(bell(measure=False), shots=0)
    assert r.expectation([((1, 1), 1, 0), (np.array([2, 2]), 1.0, 0.0)]) == pytest.approx(0.0, abs=1e-12)
    assert r.expectation([(bytes([3, 3]), 1.0, 0.0)]) == pytest.approx(1.0)


# ---------------------------------------------------------------- density results

DENSITY_NO_SV = "statevector(): density backend 결과입니다. density_matrix() 를 사용하세요"


@pytest.mark.parametrize(
    "precision, cdtype, fdtype, tol",
    [("f64", np.complex128, np.float64, 1e-12), ("f32", np.complex64, np.float32, 1e-6)],
)
def test_density_result_members(precision, cdtype, fdtype, tol):
    rng = np.random.default_rng(77)
    n = 3
    c = k.Circuit(n)
    psi = zero_state(n)
    for name in ["h", "cx", "ry", "cz", "u", "swap"]:
        n_angles, n_qubits, build = GATES[name]
        angles = [float(a) for a in rng.uniform(-3, 3, n_angles)]
        qubits = [int(q) for q in rng.choice(n, n_qubits, replace=False)]
        getattr(c, name)(*angles, *qubits)
        psi = apply_matrix(psi, build(*angles), qubits)
    r = k.run(c, shots=0, backend="density_matrix", precision=precision)
    assert r.backend == "density_matrix" and r.precision == precision
    rho = r.density_matrix()
    assert rho.dtype == cdtype and rho.shape == (8, 8) and rho.flags.c_contiguous
    np.testing.assert_allclose(rho, np.outer(psi, psi.conj()), atol=tol)
    rho[:] = 0
    assert np.abs(r.density_matrix()).max() > 0.01  # a fresh copy each time
    p = r.probabilities()
    assert p.dtype == fdtype
    np.testing.assert_allclose(p, np.abs(psi) ** 2, atol=tol)
    with pytest.raises(ValueError) as e:
        r.statevector()
    assert str(e.value) == DENSITY_NO_SV
    terms = [([3, 1, 2], 0.5, 0.0), ([1, 1, 0], -1.0, 2.0), ([0, 0, 0], 0.25, 0.0)]
    expected = sum(complex(re, im) * (psi.conj() @ dense_pauli(codes) @ psi) for codes, re, im in terms)
    assert r.expectation(terms) == pytest.approx(expected.real, abs=10 * tol)
    assert r.expectation([]) == 0.0
    with pytest.raises(ValueError) as e:
        r.expectation([([3], 1.0, 0.0)])
    assert str(e.value) == "expectation(): Pauli string 길이 1 가 큐비트 수 3 와 불일치"
    with pytest.raises(ValueError) as e:
        r.expectation([([3, 3, 7], 1.0, 0.0)])
    assert str(e.value) == "invalid Pauli code 7 (0=I,1=X,2=Y,3=Z)"
    for name in ("mps_max_bond_dim", "sparse_nnz", "sparse_peak_nnz"):
        assert getattr(r, name) is None
