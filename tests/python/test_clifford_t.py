"""Clifford+T entry points: amplitudes (both expansions), expectation values and MCMC sampling
against an independent NumPy evolution; every message and limit."""

import cmath
import inspect
import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import GATES, X, Y, Z, apply_matrix, zero_state

PI = math.pi
CT_NAMES = ["h", "s", "sdg", "x", "y", "z", "sx", "sxdg", "cx", "cz", "cy", "swap", "iswap", "dcx", "t", "tdg"]
UNSUPPORTED = "near-Clifford 백엔드는 Clifford+T 게이트만 지원합니다: "


@pytest.mark.parametrize(
    "name, sig",
    [
        ("clifford_t_amplitude", "(circuit, bitstring, low_rank=False)"),
        ("clifford_t_expectation", "(circuit, terms)"),
        ("clifford_t_sample", "(circuit, shots=1024, burn_in=1000, thin=2, chains=4, seed=None)"),
    ],
)
def test_signatures(name, sig):
    assert str(inspect.signature(getattr(k, name))) == sig


def random_ct(rng, n, gates, t):
    """A random Clifford+T circuit with exactly t T/Tdg gates, and its state vector."""
    names = [x for x in CT_NAMES if x not in ("t", "tdg")]
    seq = [names[rng.integers(len(names))] for _ in range(gates)]
    for _ in range(t):
        seq.insert(int(rng.integers(len(seq) + 1)), ["t", "tdg"][rng.integers(2)])
    c = k.Circuit(n)
    psi = zero_state(n)
    for name in seq:
        _, nq, build = GATES[name]
        if nq > n:
            continue
        qs = [int(q) for q in rng.choice(n, nq, replace=False)]
        getattr(c, name)(*qs)
        psi = apply_matrix(psi, build(), qs)
    return c, psi


def amp(c, bits, low_rank=False):
    re, im = k.clifford_t_amplitude(c, bits, low_rank=low_rank)
    return complex(re, im)


def bits_of(i, n):
    return [(i >> q) & 1 for q in range(n)]


@pytest.mark.parametrize("seed", range(4))
def test_amplitudes_match_the_state_vector(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 7))
    c, psi = random_ct(rng, n, 6 * n, int(rng.integers(0, 9)))
    c.rz(PI / 2, 0)  # global phase e^{-iπ/4} with S
    psi = apply_matrix(psi, GATES["rz"][2](PI / 2), [0])
    for i in range(len(psi)):
        for low_rank in (False, True):
            assert abs(amp(c, bits_of(i, n), low_rank) - psi[i]) < 1e-10


def test_phases_of_rotations_and_p():
    for build, ref in [
        (lambda c: c.rz(PI / 2, 0), GATES["rz"][2](PI / 2)),
        (lambda c: c.rx(3 * PI / 2, 0), GATES["rx"][2](3 * PI / 2)),
        (lambda c: c.rx(2 * PI, 0), GATES["rx"][2](2 * PI)),
        (lambda c: c.p(3 * PI / 4, 0), GATES["p"][2](3 * PI / 4)),
        (lambda c: c.p(5 * PI / 4, 0), GATES["p"][2](5 * PI / 4)),
        (lambda c: c.p(-PI / 4, 0), GATES["p"][2](-PI / 4)),
    ]:
        c = k.Circuit(1)
        c.h(0)
        build(c)
        psi = apply_matrix(apply_matrix(zero_state(1), GATES["h"][2](), [0]), ref, [0])
        for i in range(2):
            for low_rank in (False, True):
                assert abs(amp(c, [i], low_rank) - psi[i]) < 1e-12


def test_h_t_h_values():
    c = k.Circuit(1)
    c.h(0)
    c.t(0)
    c.h(0)
    e = cmath.exp(1j * PI / 4)
    for low_rank in (False, True):
        assert abs(amp(c, [0], low_rank) - (1 + e) / 2) < 1e-15
        assert abs(amp(c, [1], low_rank) - (1 - e) / 2) < 1e-15


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda c: c.rx(0.3, 0), "Rx(0.3) 은 π/2 배수만 지원"),
        (lambda c: c.rz(PI / 4, 0), f"Rz({PI / 4!r}) 은 π/2 배수만 지원 (T 는 t 게이트 사용)"),
        (lambda c: c.rz(float("nan"), 0), "Rz(NaN) 은 π/2 배수만 지원 (T 는 t 게이트 사용)"),
        (lambda c: c.p(0.1, 0), "P(0.1) 은 π/4 배수만 지원"),
        (lambda c: c.p(1e17, 0), "P(100000000000000000) 은 π/4 배수만 지원"),
        (lambda c: c.ry(PI, 0), "near-Clifford 백엔드 미지원 게이트 Ry(3.141592653589793) (Clifford + T/Tdg 만)"),
        (lambda c: c.rzz(PI, 0, 1), "near-Clifford 백엔드 미지원 게이트 Rzz(3.141592653589793) (Clifford + T/Tdg 만)"),
        (lambda c: c.ccx(0, 1, 2), "near-Clifford 백엔드 미지원 게이트 Toffoli (Clifford + T/Tdg 만)"),
        (lambda c: c.reset(1), UNSUPPORTED + "Reset { qubit: 1 }"),
    ],
)
def test_translation_messages(build, message):
    c = k.Circuit(3)
    c.h(0)
    build(c)
    for call in (
        lambda: k.clifford_t_amplitude(c, [0, 0, 0]),
        lambda: k.clifford_t_expectation(c, [("ZZZ", 1.0, 0.0)]),
        lambda: k.clifford_t_sample(c, shots=4, seed=1),
    ):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message


def test_mid_circuit_measurement_is_refused_terminal_is_ignored():
    c = k.Circuit(1)
    c.h(0)
    c.measure(0, 0)
    assert abs(amp(c, [1]) - 1 / math.sqrt(2)) < 1e-15
    c.h(0)
    with pytest.raises(ValueError) as e:
        k.clifford_t_amplitude(c, [0])
    assert str(e.value) == UNSUPPORTED + "Measure { qubit: 0, cbit: 0 }"


def test_bitstring_checks():
    c = k.Circuit(2)
    with pytest.raises(ValueError) as e:
        k.clifford_t_amplitude(c, [0])
    assert str(e.value) == "bitstring 길이 1 != n_qubits 2"
    with pytest.raises(ValueError):
        k.clifford_t_amplitude(c, [0, 2])
    with pytest.raises(TypeError):
        k.clifford_t_amplitude(c, "00")
    with pytest.raises(TypeError):
        k.clifford_t_amplitude(c, [0, 0], low_rank=1)


def test_t_count_limits():
    c = k.Circuit(1)
    for _ in range(31):
        c.t(0)
    with pytest.raises(ValueError) as e:
        k.clifford_t_amplitude(c, [0])
    assert str(e.value) == "T-count=31 이 너무 큽니다 (≤30)"
    # T^31 = T^7 = T†: amplitude at |0⟩ is 1.
    assert abs(amp(c, [0], low_rank=True) - 1) < 1e-9
    with pytest.raises(ValueError) as e:
        k.clifford_t_sample(c, shots=2)
    assert str(e.value) == "T-count=31 이 너무 큽니다 (≤30)"
    for _ in range(20):
        c.t(0)
    with pytest.raises(ValueError) as e:
        k.clifford_t_amplitude(c, [0], low_rank=True)
    assert str(e.value) == "T-count=51 이 너무 큽니다 (≤50)"


PAULI = {"I": np.eye(2, dtype=complex), "X": X, "Y": Y, "Z": Z}


def dense_expectation(psi, text):
    n = len(text)
    out = psi
    for j, ch in enumerate(text):
        out = apply_matrix(out, PAULI[ch], [n - 1 - j])
    return np.vdot(psi, out)


@pytest.mark.parametrize("seed", range(4))
def test_expectation_matches_dense_pauli_sums(seed):
    rng = np.random.default_rng(50 + seed)
    n = int(rng.integers(2, 6))
    c, psi = random_ct(rng, n, 5 * n, int(rng.integers(0, 7)))
    terms = []
    want = 0j
    for _ in range(5):
        text = "".join("IXYZ"[i] for i in rng.integers(4, size=n))
        re, im = (float(v) for v in rng.uniform(-1, 1, 2))
        terms.append((text, re, im))
        want += complex(re, im) * dense_expectation(psi, text)
    re, im = k.clifford_t_expectation(c, terms)
    assert abs(complex(re, im) - want) < 1e-10


def test_expectation_of_h_t_h_and_messages():
    c = k.Circuit(1)
    c.h(0)
    c.t(0)
    c.h(0)
    assert k.clifford_t_expectation(c, [("Z", 1.0, 0.0)]) == pytest.approx((math.cos(PI / 4), 0.0), abs=1e-15)
    assert k.clifford_t_expectation(c, [("I", 1.0, 0.0)]) == pytest.approx((1.0, 0.0), abs=1e-15)
    with pytest.raises(ValueError) as e:
        k.clifford_t_expectation(c, [("z", 1.0, 0.0)])
    assert str(e.value) == '지원하지 않는 Pauli 문자 "z" (I/X/Y/Z)'
    with pytest.raises(ValueError) as e:
        k.clifford_t_expectation(c, [("ZZ", 1.0, 0.0)])
    assert str(e.value) == "pauli 문자열 길이 2 != n_qubits 1"
    with pytest.raises(TypeError):
        k.clifford_t_expectation(c, [("Z", "1", 0.0)])
    for _ in range(16):
        c.t(0)
    with pytest.raises(ValueError) as e:
        k.clifford_t_expectation(c, [("Z", 1.0, 0.0)])
    assert str(e.value) == "expectation 은 T-count ≤ 16 만 지원합니다 (입력 17): 비용 2^(2t)"


def test_sample_distribution_and_r_hat():
    rng = np.random.default_rng(7)
    c, psi = random_ct(rng, 3, 12, 3)
    counts, r_hat = k.clifford_t_sample(c, shots=20000, burn_in=200, thin=2, chains=4, seed=3)
    assert sum(counts.values()) == 20000
    ref = {format(i, "03b"): float(abs(a) ** 2) for i, a in enumerate(psi) if abs(a) ** 2 > 1e-12}
    assert set(counts) <= set(ref)
    tv = 0.5 * sum(abs(counts.get(key, 0) / 20000 - ref.get(key, 0.0)) for key in set(ref) | set(counts))
    # Correlated samples: an effective size of a few thousand puts the expected TV near 0.02.
    assert tv < 0.06
    assert r_hat is not None and 1.0 <= r_hat < 1.1
    assert k.clifford_t_sample(c, shots=20000, burn_in=200, thin=2, chains=4, seed=3) == (counts, r_hat)


def test_sample_cases():
    c = k.Circuit(4)
    c.h(0)
    for q in range(3):
        c.cx(q, q + 1)
    counts, r_hat = k.clifford_t_sample(c, shots=500, chains=1, seed=1)
    assert set(counts) <= {"0000", "1111"} and r_hat is None
    counts, r_hat = k.clifford_t_sample(c, shots=7, chains=4, seed=1)
    assert sum(counts.values()) == 7 and r_hat is None
    assert k.clifford_t_sample(c, shots=50, thin=0, seed=2) == k.clifford_t_sample(c, shots=50, thin=1, seed=2)
    assert k.clifford_t_sample(c, shots=0, seed=2) == ({}, None)
    with pytest.raises(ValueError):
        k.clifford_t_sample(c, shots=10, burn_in=2**64 - 1, thin=1, seed=2)
    with pytest.raises(OverflowError):
        k.clifford_t_sample(c, shots=-1)
    counts, _ = k.clifford_t_sample(c, shots=3, chains=10**15, burn_in=0, seed=1)
    assert sum(counts.values()) == 3
