"""camps_expectation: the Clifford-augmented MPS against an independent NumPy state vector on
Clifford, T and random near-Clifford circuits in every mode and objective; the info counters; the
preprocessing pass; every check and message; the interpreter lock."""

import inspect
import math
import threading
import time

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import GATES, I2, X, Y, Z, apply_matrix, zero_state

PI = math.pi
PAULI = [I2, X, Y, Z]
CLIFFORD_1Q = ["h", "s", "sdg", "x", "y", "z", "sx", "sxdg"]
CLIFFORD_2Q = ["cx", "cz", "cy", "swap", "iswap", "dcx"]
ROTATIONS = ["rz", "rx", "ry", "p", "t", "tdg", "u", "u2", "rzz", "rxx", "ryy", "cp", "crz"]
INFO_KEYS = [
    "observed_max_bond_dim",
    "truncation_error_sum",
    "n_rotations",
    "n_disentanglers",
    "n_rotations_raw",
    "n_clifford_absorbed",
    "lookahead",
    "n_bond_visits",
]
UNSUPPORTED_GATE = (
    "camps 는 expectation 전용 백엔드입니다 — 미지원 게이트 {}. 지원: Clifford "
    "(H/X/Y/Z/S/Sdg/Sx/Sxdg/CX/CZ/CY/SWAP/iSWAP/DCX) + 회전 (rz/rx/ry/p/t/tdg/u/u2/rzz/rxx/ryy/cp/crz) + "
    "Toffoli/Fredkin"
)
DYNAMIC = "camps 는 expectation 전용 백엔드입니다 - mid-circuit measure / reset / control-flow 는 지원하지 않습니다"


def test_signature():
    assert str(inspect.signature(k.camps_expectation)) == (
        "(circuit, terms, max_bond_dim=64, trunc_threshold=0.0, disentangle='fast', disentangle_sweeps=1, "
        "preprocess=True, disentangle_objective='rank', lookahead=0)"
    )


# ---------------------------------------------------------------- references


def add(c, psi, name, qubits, angles=()):
    getattr(c, name)(*angles, *qubits)
    return None if psi is None else apply_matrix(psi, GATES[name][2](*angles), list(qubits))


def random_near_clifford(rng, n, cliffords, rotations, max_angle=0.5, names=ROTATIONS):
    """A random Clifford circuit on any qubit pairs with `rotations` rotation gates mixed in."""
    kinds = ["c"] * cliffords + ["r"] * rotations
    rng.shuffle(kinds)
    c = k.Circuit(n)
    psi = zero_state(n) if n <= 16 else None
    for kind in kinds:
        if kind == "r":
            name = names[rng.integers(len(names))]
        elif rng.random() < 0.5:
            name = CLIFFORD_2Q[rng.integers(len(CLIFFORD_2Q))]
        else:
            name = CLIFFORD_1Q[rng.integers(len(CLIFFORD_1Q))]
        n_angles, nq, _ = GATES[name]
        qubits = [int(q) for q in rng.choice(n, nq, replace=False)]
        angles = [float(a) for a in rng.uniform(-max_angle, max_angle, n_angles)]
        psi = add(c, psi, name, qubits, angles)
    return c, psi


def dense_expectation(psi, terms):
    """Σ h·⟨ψ|P|ψ⟩ with P = ⊗ PAULI[codes[q]] (qubit q = bit q)."""
    n = int(round(math.log2(psi.size)))
    total = 0j
    for codes, re, im in terms:
        phi = psi
        for q, code in enumerate(codes):
            if code:
                phi = apply_matrix(phi, PAULI[code], [q])
        total += complex(re, im) * np.vdot(psi, phi)
    return total.real / np.vdot(psi, psi).real if n >= 0 else 0.0


def random_terms(rng, n, count):
    return [([int(x) for x in rng.integers(0, 4, n)], float(rng.normal()), 0.0) for _ in range(count)]


# ---------------------------------------------------------------- values


@pytest.mark.parametrize("seed", range(4))
def test_pure_clifford_circuits_are_exact_with_bond_dimension_one(seed):
    rng = np.random.default_rng(seed)
    n = 7 + seed
    c, psi = random_near_clifford(rng, n, 80, 0)
    # Rotations at multiples of π/2 are Cliffords too: the tableau absorbs them.
    for _ in range(6):
        name = ["rz", "rx", "ry", "rzz", "rxx", "ryy"][rng.integers(6)]
        qubits = [int(q) for q in rng.choice(n, GATES[name][1], replace=False)]
        psi = add(c, psi, name, qubits, [float(rng.integers(-3, 4)) * PI / 2])
        psi = add(c, psi, "cx", [int(q) for q in rng.choice(n, 2, replace=False)])
    for term in random_terms(rng, n, 15):
        for mode in ["off", "fast"]:
            value, info = k.camps_expectation(c, [term], disentangle=mode)
            assert value == pytest.approx(dense_expectation(psi, [term]), abs=1e-12)
            assert info["observed_max_bond_dim"] == 1.0
            assert info["n_rotations"] == 0.0
            assert info["truncation_error_sum"] == 0.0


def test_t_on_plus():
    c = k.Circuit(1)
    c.h(0)
    c.t(0)
    value, info = k.camps_expectation(c, [([1], 1.0, 0.0)])
    assert value == pytest.approx(math.cos(PI / 4), abs=1e-15)
    assert info["n_rotations"] == 1.0 and info["n_rotations_raw"] == 1.0
    assert k.camps_expectation(c, [([2], 1.0, 0.0)])[0] == pytest.approx(math.sin(PI / 4), abs=1e-15)


MODES = [
    dict(disentangle="off"),
    dict(disentangle="fast"),
    dict(disentangle="fast", disentangle_objective="entropy"),
    dict(disentangle="fast", lookahead=3, disentangle_sweeps=2),
    dict(disentangle="fast", preprocess=False),
    dict(disentangle="full"),
    dict(disentangle="full", disentangle_objective="entropy", disentangle_sweeps=2),
    dict(disentangle="full", lookahead=4),
]


@pytest.mark.parametrize("n, seed", [(8, 0), (10, 1), (12, 2)])
def test_random_near_clifford_circuits_match_the_state_vector_in_every_mode(n, seed):
    rng = np.random.default_rng(100 + seed)
    c, psi = random_near_clifford(rng, n, 10 * n, 12, max_angle=PI)
    terms = random_terms(rng, n, 10)
    want = dense_expectation(psi, terms)
    for options in MODES:
        value, info = k.camps_expectation(c, terms, max_bond_dim=4096, **options)
        assert value == pytest.approx(want, abs=1e-9), options
        assert info["truncation_error_sum"] < 1e-20
        # A bond never exceeds what 12 rotations can create.
        assert info["observed_max_bond_dim"] <= 2 ** min(12, n // 2)


def test_toffoli_and_fredkin():
    rng = np.random.default_rng(5)
    c, psi = random_near_clifford(rng, 5, 20, 4)
    psi = add(c, psi, "ccx", [3, 0, 4])
    psi = add(c, psi, "h", [2])
    psi = add(c, psi, "cswap", [2, 4, 1])
    terms = random_terms(rng, 5, 8)
    value, _ = k.camps_expectation(c, terms)
    assert value == pytest.approx(dense_expectation(psi, terms), abs=1e-10)


def test_rotations_are_merged_only_without_a_clifford_in_between():
    # Rz(0.3)·H·Rz(0.3) is not Rz(0.6)·H: merging across the H would give ⟨X⟩ = cos(0.6)·… instead.
    c = k.Circuit(1)
    psi = zero_state(1)
    psi = add(c, psi, "h", [0])
    psi = add(c, psi, "rz", [0], [0.3])
    psi = add(c, psi, "h", [0])
    psi = add(c, psi, "rz", [0], [0.3])
    for codes in ([1], [2], [3]):
        value, info = k.camps_expectation(c, [(codes, 1.0, 0.0)])
        assert value == pytest.approx(dense_expectation(psi, [(codes, 1.0, 0.0)]), abs=1e-14)
        assert info["n_rotations"] == 2.0


# ---------------------------------------------------------------- counters


def deep_circuit():
    rng = np.random.default_rng(6)
    c, _ = random_near_clifford(rng, 10, 300, 6, max_angle=0.3, names=["rz", "rx", "rzz"])
    return c


def info_of(c, **kw):
    return k.camps_expectation(c, [([3] + [0] * (c.num_qubits() - 1), 1.0, 0.0)], **kw)[1]


def test_off_on_a_deep_circuit_applies_no_disentangler_and_grows_larger_bonds():
    c = deep_circuit()
    off = info_of(c, disentangle="off", max_bond_dim=1024)
    fast = info_of(c, disentangle="fast", max_bond_dim=1024)
    assert off["n_disentanglers"] == 0.0 and off["n_bond_visits"] == 0.0
    assert fast["n_disentanglers"] > 0 and fast["n_bond_visits"] >= fast["n_disentanglers"]
    assert off["observed_max_bond_dim"] > fast["observed_max_bond_dim"]


@pytest.mark.parametrize(
    "build, kwargs, expected",
    [
        # Two Rz(0.3) in a row: one applied rotation.
        (lambda c: (c.h(0), c.rz(0.3, 0), c.rz(0.3, 0)), {}, dict(n_rotations=1, n_rotations_raw=2)),
        (lambda c: (c.h(0), c.rz(0.3, 0), c.rz(0.3, 0)), dict(preprocess=False), dict(n_rotations=2, n_rotations_raw=2)),
        # Rz(π/2) is absorbed into the tableau.
        (lambda c: (c.h(0), c.rz(PI / 2, 0)), {}, dict(n_rotations=0, n_clifford_absorbed=1, n_rotations_raw=1)),
        (lambda c: (c.h(0), c.rz(PI / 2, 0)), dict(preprocess=False), dict(n_rotations=1, n_clifford_absorbed=0)),
        # T·T merges to a rotation by π/2 up to rounding: absorbed.
        (lambda c: (c.h(0), c.t(0), c.t(0)), {}, dict(n_rotations=0, n_clifford_absorbed=1, n_rotations_raw=2)),
        # A rotation and its inverse vanish.
        (lambda c: (c.h(0), c.rx(0.4, 1), c.rx(-0.4, 1)), {}, dict(n_rotations=0, n_clifford_absorbed=0)),
        # The entropy objective reports lookahead 0 whatever the argument; off reports 0 too.
        (lambda c: c.t(0), dict(disentangle_objective="entropy", lookahead=5), dict(lookahead=0)),
        (lambda c: c.t(0), dict(disentangle="off", lookahead=5), dict(lookahead=0)),
        (lambda c: c.t(0), dict(lookahead=5), dict(lookahead=5)),
        # A single-qubit rotation visits no bond.
        (lambda c: (c.h(0), c.t(1)), {}, dict(n_bond_visits=0, observed_max_bond_dim=1)),
        # After H(0)·CX(0, 1) the frame turns Z(1) into X(0)·Z(1): one bond visit.
        (lambda c: (c.h(0), c.cx(0, 1), c.t(1)), {}, dict(n_bond_visits=1, n_rotations=1)),
    ],
)
def test_info_counters(build, kwargs, expected):
    c = k.Circuit(2)
    build(c)
    value, info = k.camps_expectation(c, [([3, 3], 1.0, 0.0)], **kwargs)
    assert list(info) == INFO_KEYS
    assert all(type(v) is float for v in info.values())
    for key, want in expected.items():
        assert info[key] == want, (key, info)


def test_absorption_tolerance_is_one_billionth_of_a_quarter_turn():
    for delta, absorbed in [(1e-10, 1.0), (-1e-10, 1.0), (1e-8, 0.0)]:
        c = k.Circuit(1)
        c.h(0)
        c.rz(PI / 2 + delta, 0)
        value, info = k.camps_expectation(c, [([2], 1.0, 0.0)])
        assert info["n_clifford_absorbed"] == absorbed
        assert value == pytest.approx(math.cos(delta), abs=2e-9)


def test_truncation_is_reported():
    rng = np.random.default_rng(7)
    c, psi = random_near_clifford(rng, 10, 120, 14, max_angle=1.0)
    terms = random_terms(rng, 10, 4)
    exact, info = k.camps_expectation(c, terms, disentangle="off", max_bond_dim=1024)
    assert info["truncation_error_sum"] < 1e-20
    assert exact == pytest.approx(dense_expectation(psi, terms), abs=1e-9)
    _, cut = k.camps_expectation(c, terms, disentangle="off", max_bond_dim=2)
    assert cut["truncation_error_sum"] > 1e-6 and cut["observed_max_bond_dim"] <= 2
    _, cut = k.camps_expectation(c, terms, disentangle="off", trunc_threshold=0.2)
    assert cut["truncation_error_sum"] > 0


def test_empty_terms_and_zero_qubits():
    c = k.Circuit(3)
    c.t(0)
    assert k.camps_expectation(c, [])[0] == 0.0
    empty = k.Circuit(0)
    value, info = k.camps_expectation(empty, [([], 1.5, 0.0), ([], -0.25, 0.0)])
    assert value == 1.25 and info["observed_max_bond_dim"] == 1.0


# ---------------------------------------------------------------- checks


def two_qubit():
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    return c


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(disentangle="Fast"), "disentangle 은 'off'/'fast'/'full' 중 하나여야 합니다 (입력 \"Fast\")"),
        (dict(disentangle_objective="ent"), "disentangle_objective 는 'rank'/'entropy' 중 하나여야 합니다 (입력 \"ent\")"),
        # The first failing check wins.
        (dict(disentangle="x", disentangle_objective="y"), "disentangle 은 'off'/'fast'/'full' 중 하나여야 합니다 (입력 \"x\")"),
        (dict(disentangle_sweeps=0), "disentangle_sweeps 는 1 이상이어야 합니다"),
        (dict(max_bond_dim=0), "max_bond_dim 은 1 이상이어야 합니다"),
        (dict(trunc_threshold=-1), "trunc_threshold 는 유한한 0 이상의 값이어야 합니다 (입력: -1)"),
        (dict(trunc_threshold=float("nan")), "trunc_threshold 는 유한한 0 이상의 값이어야 합니다 (입력: NaN)"),
        (dict(trunc_threshold=float("inf")), "trunc_threshold 는 유한한 0 이상의 값이어야 합니다 (입력: inf)"),
        (dict(terms=[([0, 4], 1.0, 0.0)]), "codes 는 0..=3 (I/X/Y/Z) 여야 합니다"),
        (dict(terms=[([0, 1, 3], 1.0, 0.0)]), "term codes 길이 3 != n_qubits 2"),
        (dict(terms=[([3, 3], 0.0, 1.0)]), "expectation imaginary part too large (1) — non-Hermitian observable?"),
    ],
)
def test_value_errors(kwargs, message):
    args = dict(terms=[([3, 3], 1.0, 0.0)])
    args.update(kwargs)
    with pytest.raises(ValueError) as e:
        k.camps_expectation(two_qubit(), **args)
    assert str(e.value) == message


def test_negative_zero_threshold_is_accepted():
    assert k.camps_expectation(two_qubit(), [([3, 3], 1.0, 0.0)], trunc_threshold=-0.0)[0] == pytest.approx(1.0)


def test_imaginary_check_is_relative_to_the_coefficients():
    c = two_qubit()
    c.t(1)
    c.rx(0.3, 0)
    terms = [([3, 3], 1e9, 0.0), ([1, 1], -1e9, 0.0), ([2, 2], 3e9, 1e-7)]
    value, _ = k.camps_expectation(c, terms)
    psi = zero_state(2)
    for name, qs, a in [("h", [0], []), ("cx", [0, 1], []), ("t", [1], []), ("rx", [0], [0.3])]:
        psi = apply_matrix(psi, GATES[name][2](*a), qs)
    assert value == pytest.approx(dense_expectation(psi, terms), rel=1e-12)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda c: (c.h(0), c.measure(0, 0), c.h(1)), DYNAMIC),
        (lambda c: c.reset(0), DYNAMIC),
        (lambda c: (c.measure(0, 0), c.h(1), c.c_if_last([0], 1)), DYNAMIC),
        (lambda c: c.ch(0, 1), UNSUPPORTED_GATE.format("CH")),
        (lambda c: c.crx(0.5, 0, 1), UNSUPPORTED_GATE.format("CRx(0.5)")),
        (lambda c: c.xx_plus_yy(0.25, 0, 1), UNSUPPORTED_GATE.format("XxPlusYy(0.25)")),
    ],
)
def test_unsupported_circuits(build, message):
    c = k.Circuit(2)
    build(c)
    with pytest.raises(ValueError) as e:
        k.camps_expectation(c, [([3, 3], 1.0, 0.0)])
    assert str(e.value) == message


@pytest.mark.parametrize(
    "build, fragment",
    [
        (lambda c: c.add_noise(k.NoiseChannel.depolarizing(0.1), 0), "미지원 명령 ApplyNoise"),
        (lambda c: c.apply_unitary(np.eye(2, dtype=complex), [0]), "미지원 명령 ApplyUnitary"),
        (lambda c: c.rz(float("nan"), 0), "유한하지 않습니다"),
    ],
)
def test_noise_unitaries_and_non_finite_angles_are_refused(build, fragment):
    c = k.Circuit(2)
    build(c)
    with pytest.raises(ValueError, match=fragment):
        k.camps_expectation(c, [([3, 3], 1.0, 0.0)])


def test_terminal_measurements_are_skipped():
    c = two_qubit()
    c.measure_all()
    assert k.camps_expectation(c, [([3, 3], 1.0, 0.0)])[0] == pytest.approx(1.0)


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        (dict(terms=5), TypeError),
        (dict(terms=[([3, 3], 1.0)]), TypeError),
        (dict(terms=[([3, -1], 1.0, 0.0)]), OverflowError),
        (dict(terms=[([3, 3], "1", 0.0)]), TypeError),
        (dict(max_bond_dim=-1), OverflowError),
        (dict(disentangle=1), TypeError),
        (dict(preprocess=1), TypeError),
        (dict(lookahead=-2), OverflowError),
    ],
)
def test_argument_conversion(kwargs, exc):
    args = dict(terms=[([3, 3], 1.0, 0.0)])
    args.update(kwargs)
    with pytest.raises(exc):
        k.camps_expectation(two_qubit(), **args)
    with pytest.raises(TypeError):
        k.camps_expectation("not a circuit", [])


def test_interpreter_lock_is_released():
    rng = np.random.default_rng(8)
    c, _ = random_near_clifford(rng, 30, 300, 14, max_angle=0.4)
    started, finished = threading.Event(), threading.Event()

    def worker():
        started.set()
        k.camps_expectation(c, [([3] * 30, 1.0, 0.0)], disentangle="full", disentangle_sweeps=3)
        finished.set()

    t = threading.Thread(target=worker)
    t.start()
    started.wait()
    steps = 0
    while not finished.is_set():
        time.sleep(0.001)
        if not finished.is_set():
            steps += 1
    t.join()
    assert steps >= 5
