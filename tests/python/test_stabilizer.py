"""stabilizer_counts: gate recognition and its messages, terminal measurements, depolarizing
noise, seeds, and distributions against an independent NumPy evolution."""

import inspect
import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from sample_circuits import ghz
from gate_reference import GATES, apply_matrix, zero_state

PI = math.pi
UNSUPPORTED = (
    "stabilizer 백엔드는 Clifford 게이트만 지원합니다 (noise / mid-circuit measure / reset / control-flow / "
    "임의 unitary 미지원): "
)
RANGE = "depolarizing 은 [0,1] 범위여야 합니다"
CLIFFORD_NAMES = ["h", "s", "sdg", "x", "y", "z", "sx", "sxdg", "cx", "cz", "cy", "swap", "iswap", "dcx"]


def test_signature():
    assert str(inspect.signature(k.stabilizer_counts)) == "(circuit, shots=1024, seed=None, depolarizing=0.0)"


def test_ghz_of_2000_qubits_gives_only_two_keys():
    counts = k.stabilizer_counts(ghz(2000), shots=1000, seed=5)
    assert set(counts) <= {"0" * 2000, "1" * 2000}
    assert len(counts) == 2 and sum(counts.values()) == 1000


def test_bell_and_seed():
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    a = k.stabilizer_counts(c, shots=1000, seed=3)
    assert set(a) == {"00", "11"} and sum(a.values()) == 1000
    assert k.stabilizer_counts(c, shots=1000, seed=3) == a
    assert set(k.stabilizer_counts(c, shots=200)) <= {"00", "11"}


def test_zero_shots_and_zero_qubits():
    assert k.stabilizer_counts(ghz(3), shots=0) == {}
    assert k.stabilizer_counts(k.Circuit(0), shots=5, seed=1) == {"": 5}


def test_key_order_puts_qubit_zero_last():
    c = k.Circuit(3)
    c.x(0)
    assert k.stabilizer_counts(c, shots=10, seed=1) == {"001": 10}


def _exact_distribution(psi, n):
    p = np.abs(psi) ** 2
    return {format(i, f"0{n}b"): float(v) for i, v in enumerate(p) if v > 1e-12}


def _tv(counts, ref):
    shots = sum(counts.values())
    keys = set(counts) | set(ref)
    return 0.5 * sum(abs(counts.get(key, 0) / shots - ref.get(key, 0.0)) for key in keys)


@pytest.mark.parametrize("seed", range(6))
def test_random_clifford_circuits_match_the_state_vector(seed):
    rng = np.random.default_rng(100 + seed)
    n = int(rng.integers(2, 8))
    c = k.Circuit(n)
    psi = zero_state(n)
    for _ in range(8 * n):
        name = CLIFFORD_NAMES[rng.integers(len(CLIFFORD_NAMES))]
        _, nq, build = GATES[name]
        qs = [int(q) for q in rng.choice(n, nq, replace=False)]
        getattr(c, name)(*qs)
        psi = apply_matrix(psi, build(), qs)
    ref = _exact_distribution(psi, n)
    counts = k.stabilizer_counts(c, shots=8000, seed=seed)
    assert set(counts) <= set(ref)  # never an impossible outcome
    # E[TV] <= sqrt(K / shots) / 2 <= 0.045 for K <= 64 outcomes; the bound leaves a wide margin.
    assert _tv(counts, ref) < 0.07


@pytest.mark.parametrize(
    "build, ops",
    [
        (lambda c: c.rz(PI / 2, 0), "s"),
        (lambda c: c.rz(-PI / 2, 0), "sdg"),
        (lambda c: c.p(3 * PI / 2, 0), "sdg"),
        (lambda c: c.rz(2 * PI, 0), None),
        (lambda c: c.rx(PI / 2, 0), "sx"),
        (lambda c: c.rx(PI, 0), "x"),
        (lambda c: c.rx(-PI / 2, 0), "sxdg"),
        (lambda c: c.ry(PI, 0), "y"),
        (lambda c: c.ry(4 * PI, 0), None),
        (lambda c: c.id(0), None),
    ],
)
def test_rotations_at_quarter_turns_act_as_their_clifford(build, ops):
    # H, rotation, H, S, H: every outcome distribution of a one-qubit Clifford sequence
    # distinguishes the eight elements up to a Pauli frame; compare with the reference matrices.
    for prefix in (["h"], ["h", "s"], []):
        c = k.Circuit(1)
        psi = zero_state(1)
        for name in prefix:
            getattr(c, name)(0)
            psi = apply_matrix(psi, GATES[name][2](), [0])
        build(c)
        if ops:
            psi = apply_matrix(psi, GATES[ops][2](), [0])
        c.h(0)
        psi = apply_matrix(psi, GATES["h"][2](), [0])
        counts = k.stabilizer_counts(c, shots=4000, seed=11)
        assert _tv(counts, _exact_distribution(psi, 1)) < 0.04, (prefix, ops, counts)


def test_rzz_of_pi_is_z_on_both():
    c = k.Circuit(2)
    c.h(0)
    c.h(1)
    c.rzz(PI, 0, 1)
    c.h(0)
    c.h(1)
    assert k.stabilizer_counts(c, shots=50, seed=1) == {"11": 50}


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda c: c.rz(0.3, 0), "Rz/P(0.3) 은 π/2 의 배수 각도만 Clifford 입니다"),
        (lambda c: c.p(-1.0, 0), "Rz/P(-1) 은 π/2 의 배수 각도만 Clifford 입니다"),
        (lambda c: c.rz(1e17, 0), "Rz/P(100000000000000000) 은 π/2 의 배수 각도만 Clifford 입니다"),
        (lambda c: c.rz(float("inf"), 0), "Rz/P(inf) 은 π/2 의 배수 각도만 Clifford 입니다"),
        (lambda c: c.rx(float("nan"), 0), "Rx(NaN) 은 π/2 의 배수 각도만 Clifford 입니다"),
        (lambda c: c.rx(1.0, 0), "Rx(1) 은 π/2 의 배수 각도만 Clifford 입니다"),
        (lambda c: c.ry(0.5, 0), "Ry(0.5) 은 0 또는 π 만 Clifford 로 지원합니다"),
        (lambda c: c.ry(PI / 2, 0), f"Ry({PI / 2!r}) (±π/2) 는 stabilizer 백엔드에서 미지원입니다"),
        (lambda c: c.ry(-PI / 2, 0), f"Ry({-PI / 2!r}) (±π/2) 는 stabilizer 백엔드에서 미지원입니다"),
        (lambda c: c.rzz(PI / 2, 0, 1), f"Rzz({PI / 2!r}) 은 π 의 배수만 Clifford 로 지원합니다"),
        (lambda c: c.rzz(0.25, 0, 1), "Rzz(0.25) 은 π 의 배수만 Clifford 로 지원합니다"),
        (lambda c: c.t(0), "비-Clifford 게이트 T — stabilizer 백엔드 미지원 (T/Tdg/일반 회전 등)"),
        (lambda c: c.tdg(1), "비-Clifford 게이트 Tdg — stabilizer 백엔드 미지원 (T/Tdg/일반 회전 등)"),
        (lambda c: c.u2(0.1, 0.2, 0), "비-Clifford 게이트 U2(0.1, 0.2) — stabilizer 백엔드 미지원 (T/Tdg/일반 회전 등)"),
        (lambda c: c.ch(0, 1), "비-Clifford 게이트 CH — stabilizer 백엔드 미지원 (T/Tdg/일반 회전 등)"),
        (lambda c: c.ccx(0, 1, 2), "비-Clifford 게이트 Toffoli — stabilizer 백엔드 미지원 (T/Tdg/일반 회전 등)"),
    ],
)
def test_gate_messages(build, message):
    c = k.Circuit(3)
    c.h(0)
    build(c)
    with pytest.raises(ValueError) as e:
        k.stabilizer_counts(c, shots=10)
    assert str(e.value) == message


def test_terminal_measurements_are_accepted():
    c = ghz(3)
    c.measure(2, 0)
    c.measure(0, 1)
    c.measure_all()
    assert set(k.stabilizer_counts(c, shots=100, seed=2)) == {"000", "111"}


def test_a_measurement_followed_by_a_gate_is_refused():
    # H, measure, H is 50/50 on hardware; skipping the measurement would give "0" every shot.
    c = k.Circuit(1)
    c.h(0)
    c.measure(0, 0)
    c.h(0)
    with pytest.raises(ValueError) as e:
        k.stabilizer_counts(c, shots=10)
    assert str(e.value) == UNSUPPORTED + "Measure { qubit: 0, cbit: 0 }"
    c = k.Circuit(2)
    c.measure_all()
    c.x(1)
    with pytest.raises(ValueError) as e:
        k.stabilizer_counts(c, shots=10)
    assert str(e.value) == UNSUPPORTED + "MeasureAll"


def _with_noise(c):
    c.add_noise(k.NoiseChannel.depolarizing(0.1), 0)


def _with_reset(c):
    c.reset(0)


def _with_unitary(c):
    c.apply_unitary(np.eye(2, dtype=complex), [0])


def _with_control_flow(c):
    c.measure(0, 0)
    body = k.Circuit(2)
    body.x(1)
    c.add_if_else([0], 1, body)


@pytest.mark.parametrize(
    "build, fragment",
    [(_with_noise, "ApplyNoise"), (_with_reset, "Reset"), (_with_unitary, "ApplyUnitary"), (_with_control_flow, "Measure")],
)
def test_other_instructions_are_refused(build, fragment):
    c = k.Circuit(2)
    c.h(0)
    build(c)
    with pytest.raises(ValueError) as e:
        k.stabilizer_counts(c, shots=10)
    assert str(e.value).startswith(UNSUPPORTED + fragment)


@pytest.mark.parametrize("p", [1.5, -0.1, float("nan"), float("inf")])
def test_depolarizing_range(p):
    with pytest.raises(ValueError) as e:
        k.stabilizer_counts(ghz(2), shots=10, depolarizing=p)
    assert str(e.value) == RANGE


def test_argument_conversion():
    with pytest.raises(TypeError):
        k.stabilizer_counts(ghz(2), depolarizing="0.1")
    with pytest.raises(OverflowError):
        k.stabilizer_counts(ghz(2), shots=-1)
    with pytest.raises(TypeError):
        k.stabilizer_counts("circuit")
    assert sum(k.stabilizer_counts(ghz(2), shots=10, depolarizing=1).values()) == 10


def test_depolarizing_flips_each_qubit_of_each_gate():
    # X(0) then CNOT(0, 1): X on qubit 0 gets one noise draw, the CNOT one per qubit. A noise X or Y
    # (probability p/2) flips a computational-basis outcome, Z does not; carried through the CNOT,
    # the first flip on qubit 0 flips both qubits.
    p = 0.4
    c = k.Circuit(2)
    c.x(0)
    c.cx(0, 1)
    f = p / 2
    ref = {}
    for a in (0, 1):
        for b0 in (0, 1):
            for b1 in (0, 1):
                q0 = 1 ^ a ^ b0
                q1 = 1 ^ a ^ b1
                w = (f if a else 1 - f) * (f if b0 else 1 - f) * (f if b1 else 1 - f)
                key = f"{q1}{q0}"
                ref[key] = ref.get(key, 0.0) + w
    counts = k.stabilizer_counts(c, shots=20000, seed=4, depolarizing=p)
    assert _tv(counts, ref) < 0.02
    assert k.stabilizer_counts(c, shots=20000, seed=4, depolarizing=p) == counts


def test_depolarizing_one_on_ghz_spreads_outcomes():
    counts = k.stabilizer_counts(ghz(4), shots=4000, seed=8, depolarizing=1.0)
    assert len(counts) == 16
