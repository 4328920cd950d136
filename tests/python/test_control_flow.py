"""Circuit control-flow methods: argument checks and messages, borrow behaviour, bodies copied at
call time, the nesting / qubit / classical-bit limits, instructions_nested() tuples, and the
execution meaning (condition packing, switch selection, loops, teleportation)."""

import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k


def gates(n, *ops):
    """A body circuit of n qubits with the listed (method, args...) calls."""
    c = k.Circuit(n)
    for name, *args in ops:
        getattr(c, name)(*args)
    return c


def run_sv(circuit, seed=0):
    return k.run(circuit, shots=0, seed=seed).statevector()


def only_key(counts):
    assert len(counts) == 1, counts
    return next(iter(counts))


# ---------------------------------------------------------------- c_if_last checks


def test_c_if_last_messages_in_order():
    c = k.Circuit(2)
    cases = [
        (([], 1), "c_if_last: cbit_indices 가 비어 있을 수 없습니다"),
        (([0] * 65, 1), "c_if_last: cbit_indices 길이가 64 를 초과 (65). u64 packing 한계."),
        (([0], 1), "c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as e:
            c.c_if_last(*args)
        assert str(e.value) == message
    c.measure(0, 0)
    with pytest.raises(ValueError) as e:
        c.c_if_last([0], 1)
    assert str(e.value) == "c_if_last: 마지막 instruction 이 단일 ApplyGate 가 아닙니다 (Measure { qubit: 0, cbit: 0 })"
    assert c.instructions_nested() == [("measure", (0,), (0,))]
    # A condition is not a single gate either: no second wrapping from Python.
    c.rx(0.5, 1)
    c.c_if_last([0], 1)
    with pytest.raises(ValueError) as e:
        c.c_if_last([1], 0)
    assert str(e.value) == (
        "c_if_last: 마지막 instruction 이 단일 ApplyGate 가 아닙니다 "
        "(IfEq { cbit_indices: [0], value: 1, body: ApplyGate { gate: Rx(0.5), targets: [1] } })")
    for make in (lambda: c.reset(0), lambda: c.add_for_loop(1, k.Circuit(2)),
                 lambda: c.add_noise(k.NoiseChannel.bit_flip(0.1), 0)):
        make()
        with pytest.raises(ValueError, match="단일 ApplyGate 가 아닙니다"):
            c.c_if_last([0], 1)
    c.apply_unitary(np.eye(2, dtype=complex), [0])
    with pytest.raises(ValueError, match=r"단일 ApplyGate 가 아닙니다 \(ApplyUnitary"):
        c.c_if_last([0], 1)


def test_c_if_last_classical_bit_limit_is_a_value_error():
    c = k.Circuit(1)
    c.x(0)
    for index in (2**24, 2**64 - 1):
        with pytest.raises(ValueError) as e:
            c.c_if_last([0, index], 1)
        assert str(e.value) == f"classical bit 인덱스 {index} 가 한계를 초과 (최대 16777215)"
    assert c.instructions_nested() == [("x", (0,), ())]
    c.c_if_last([2**24 - 1], 0)
    assert c.instructions_nested() == [("if_eq", (0,), ((2**24 - 1,), 0, "x", ()))]


@pytest.mark.parametrize(
    "call, exc, name",
    [
        (lambda c: c.c_if_last("01", 1), TypeError, "cbit_indices"),
        (lambda c: c.c_if_last([0], -1), OverflowError, "value"),
        (lambda c: c.c_if_last([0], 2**64), OverflowError, "value"),
        (lambda c: c.c_if_last([-1], 1), OverflowError, "cbit_indices"),
        (lambda c: c.add_if_else([0], 1, "body"), TypeError, "then_circuit"),
        (lambda c: c.add_if_else([0], 1, k.Circuit(1), 5), TypeError, "else_circuit"),
        (lambda c: c.add_while_loop([0], 1, k.Circuit(1), -1), OverflowError, "max_iters"),
        (lambda c: c.add_for_loop(1.5, k.Circuit(1)), TypeError, "iterations"),
        (lambda c: c.add_switch([0], [(None,)]), TypeError, "cases"),
        (lambda c: c.add_switch([0], [[None, k.Circuit(1)]]), TypeError, "cases"),
        (lambda c: c.add_switch([0], [("1", k.Circuit(1))]), TypeError, "cases"),
        (lambda c: c.add_switch([0], [(1, None)]), TypeError, "cases"),
        (lambda c: c.add_switch([0], "ab"), TypeError, "cases"),
    ],
)
def test_conversion_errors_name_the_parameter(call, exc, name):
    c = k.Circuit(1)
    c.x(0)
    with pytest.raises(exc, match=name):
        call(c)
    assert c.instructions_nested() == [("x", (0,), ())]


def test_conversion_errors_come_before_checks():
    c = k.Circuit(1)
    # Empty condition list but a bad body type: the TypeError wins.
    with pytest.raises(TypeError):
        c.add_if_else([], 0, None)
    with pytest.raises(TypeError):
        c.add_switch([], [(None, k.Circuit(1)), (None, "x")])


# ---------------------------------------------------------------- block checks


def test_block_messages():
    c = k.Circuit(1)
    body = k.Circuit(1)
    cases = [
        (lambda: c.add_if_else([], 0, body), "add_if_else: cbit_indices empty"),
        (lambda: c.add_if_else([0] * 65, 0, body), "add_if_else: cbit_indices > 64 (65)"),
        (lambda: c.add_while_loop([], 0, body, 1), "add_while_loop: cbit_indices empty"),
        # These two pass the method's own checks and are refused by the builder with its text.
        (lambda: c.add_while_loop([0] * 65, 0, body, 1), "control-flow condition: cbit_indices > 64 (u64 packing)"),
        (lambda: c.add_switch([0] * 65, []), "control-flow condition: cbit_indices > 64 (u64 packing)"),
        (lambda: c.add_switch([], [(None, body)]), "add_switch: cbit_indices empty"),
        (lambda: c.add_switch([0], [(None, body), (2, body), (None, body)]), "add_switch: multiple default cases"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    assert c.instructions_nested() == []
    c.add_switch([0], [(None, body), (1, body)])
    c.add_switch([0], [])
    c.add_for_loop(0, body)
    assert len(c.instructions_nested()) == 3


def test_body_qubits_are_checked_against_this_circuit_at_any_depth():
    c = k.Circuit(2)
    wide = gates(5, ("cx", 0, 4))
    with pytest.raises(ValueError) as e:
        c.add_for_loop(1, wide)
    assert str(e.value) == "큐비트 인덱스 4가 범위를 벗어남 (n_qubits=2)"
    inner = k.Circuit(4)
    inner.add_if_else([0], 1, gates(4, ("h", 1)), gates(4, ("reset", 3)))
    with pytest.raises(ValueError) as e:
        c.add_switch([0], [(0, k.Circuit(2)), (None, inner)])
    assert str(e.value) == "큐비트 인덱스 3가 범위를 벗어남 (n_qubits=2)"
    noisy = k.Circuit(3)
    noisy.add_noise(k.NoiseChannel.bit_flip(0.2), 2)
    with pytest.raises(ValueError, match="큐비트 인덱스 2가"):
        c.add_while_loop([0], 0, noisy, 4)
    assert c.instructions_nested() == []
    # A wider body whose qubits all fit is fine.
    c.add_if_else([0], 1, gates(9, ("x", 1)))
    assert c.instructions_nested()[0][0] == "if_else"


def test_nesting_limit_is_a_value_error_and_the_deepest_circuit_runs():
    level = gates(1, ("x", 0))
    for _ in range(64):
        nxt = k.Circuit(1)
        nxt.add_for_loop(1, level)
        level = nxt
    outer = k.Circuit(1)
    for call in (lambda: outer.add_for_loop(1, level), lambda: outer.add_if_else([0], 0, level),
                 lambda: outer.add_while_loop([0], 0, level, 1), lambda: outer.add_switch([0], [(None, level)])):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "control-flow 중첩 깊이가 한계 64 를 초과"
    assert outer.instructions_nested() == []
    # 64 levels run and list fine (one x through all loops).
    level.measure(0, 0)
    assert k.run(level, shots=5, seed=1).counts() == {"1": 5}
    nested = level.instructions_nested()
    depth = 0
    entry = nested[0]
    while entry[0] == "for_loop":
        depth += 1
        entry = entry[2][1][0]
    assert depth == 64 and entry == ("x", (0,), ())


def test_cbit_limit_in_blocks_is_a_value_error():
    c = k.Circuit(2)
    with pytest.raises(ValueError) as e:
        c.add_if_else([0, 2**24 + 3], 1, k.Circuit(2))
    assert str(e.value) == "classical bit 인덱스 16777219 가 한계를 초과 (최대 16777215)"
    far = k.Circuit(2)
    far.h(0)
    far.c_if_last([2**24 - 1], 1)
    c.add_for_loop(1, far)  # index 2^24 - 1 is the largest allowed
    assert c.instructions_nested()[0][0] == "for_loop"


# ---------------------------------------------------------------- borrow and copies


def test_a_circuit_passed_as_its_own_body_fails_with_the_borrow_error():
    c = k.Circuit(2)
    c.h(0)
    before = c.instructions_nested()
    calls = [
        lambda: c.add_if_else([0], 1, c),
        lambda: c.add_if_else([0], 1, k.Circuit(2), c),
        lambda: c.add_while_loop([0], 1, c, 3),
        lambda: c.add_for_loop(2, c),
        lambda: c.add_switch([0], [(0, k.Circuit(2)), (None, c)]),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="borrow"):
            call()
        assert c.instructions_nested() == before
    # The circuit is usable afterwards (no borrow left behind).
    c.x(1)
    assert len(c.instructions_nested()) == 2


def test_bodies_are_copied_at_call_time():
    body = gates(2, ("x", 0))
    c = k.Circuit(2)
    c.add_for_loop(2, body)
    c.add_if_else([0], 0, body, body)
    c.add_switch([0], [(None, body)])
    body.h(1)
    body.measure(1, 1)
    assert c.instructions_nested() == [
        ("for_loop", (), (2, (("x", (0,), ()),))),
        ("if_else", (), ((0,), 0, (("x", (0,), ()),), (("x", (0,), ()),))),
        ("switch", (), ((0,), ((None, (("x", (0,), ()),)),))),
    ]
    # The same circuit may serve as several bodies of one call.
    c.add_switch([0], [(0, body), (1, body), (None, body)])


def test_instructions_nested_control_flow_tuples():
    c = k.Circuit(3)
    c.crx(0.25, 0, 2)
    c.c_if_last([1, 0], 2)
    then_c = gates(3, ("h", 0), ("measure", 0, 4))
    then_c.add_noise(k.NoiseChannel.depolarizing(0.1), 1)
    c.add_if_else([2], 1, then_c)
    c.add_while_loop([0], 1, gates(3, ("reset", 1)), 7)
    c.add_switch([3, 1], [(3, gates(3, ("measure_all",))), (None, k.Circuit(3))])
    assert c.instructions_nested() == [
        ("if_eq", (0, 2), ((1, 0), 2, "crx", (0.25,))),
        ("if_else", (), ((2,), 1, (("h", (0,), ()), ("measure", (0,), (4,))), None)),
        ("while_loop", (), ((0,), 1, (("reset", (1,), ()),), 7)),
        ("switch", (), ((3, 1), ((3, (("measure_all", (0, 1, 2), ()),)), (None, ())))),
    ]
    # Control flow has no flat form.
    assert c.instructions() == []
    assert c.has_dynamic() is True


# ---------------------------------------------------------------- execution meaning

# Qubits 0-2 are loaded into cbits 0-2, then qubit 3 is flipped under the condition and measured
# into cbit 3; the key's first character tells whether the condition held.
PACKING_CASES = [
    # (bits set in cbits 0..2, cbit_indices, value, holds)
    ((1, 0, 0), [0], 1, True),
    ((1, 0, 0), [1], 1, False),
    ((1, 0, 1), [2, 0], 3, True),
    ((0, 0, 1), [2, 0], 1, True),   # list position 0 (cbit 2) is the least significant bit
    ((1, 0, 0), [2, 0], 1, False),
    ((1, 0, 0), [2, 0], 2, True),
    ((1, 1, 0), [0, 1, 2], 3, True),
    ((1, 1, 0), [0, 1, 2], 6, False),
    ((0, 0, 0), [9], 0, True),      # a cbit beyond the register reads 0
    ((1, 1, 1), [0, 0], 3, True),   # repeated entries give one bit each
]


@pytest.mark.parametrize("bits, cbits, value, holds", PACKING_CASES)
@pytest.mark.parametrize("form", ["c_if_last", "if_else", "while", "switch"])
def test_condition_packing(bits, cbits, value, holds, form):
    c = k.Circuit(4)
    for q, b in enumerate(bits):
        if b:
            c.x(q)
        c.measure(q, q)
    flip = gates(4, ("x", 3))
    if form == "c_if_last":
        c.x(3)
        c.c_if_last(cbits, value)
    elif form == "if_else":
        c.add_if_else(cbits, value, flip, k.Circuit(4))
    elif form == "while":
        c.add_while_loop(cbits, value, flip, 1)
    else:
        c.add_switch(cbits, [(value, flip)])
    c.measure(3, 3)
    key = only_key(k.run(c, shots=3, seed=2).counts())
    assert key[-4] == ("1" if holds else "0")
    assert key[-3:] == "".join(str(b) for b in reversed(bits))


@pytest.mark.parametrize("packed, expected", [(1, "A"), (5, "E"), (3, "D"), (0, "D"), (7, "D")])
def test_switch_selection(packed, expected):
    # cases [(None, D), (1, A), (1, B), (5, E)]: the first matching label wins (A, never B); the
    # default, listed first, applies only when no label matches. (Two defaults are refused by this
    # method; the core's "later default wins" is covered by the C++ tests.)
    marks = {"D": 3, "A": 4, "B": 5, "E": 6}
    c = k.Circuit(7)
    for q in range(3):
        if packed >> q & 1:
            c.x(q)
        c.measure(q, q)
    cases = [(None, gates(7, ("x", marks["D"]))), (1, gates(7, ("x", marks["A"]))),
             (1, gates(7, ("x", marks["B"]))), (5, gates(7, ("x", marks["E"])))]
    c.add_switch([0, 1, 2], cases)
    for name, q in marks.items():
        c.measure(q, q)
    key = only_key(k.run(c, shots=2, seed=0).counts())
    fired = {name for name, q in marks.items() if key[-1 - q] == "1"}
    assert fired == {expected}


def test_switch_without_default_runs_nothing():
    c = k.Circuit(2)
    c.add_switch([0], [(1, gates(2, ("x", 1)))])
    c.measure(1, 1)
    assert k.run(c, shots=4, seed=0).counts() == {"00": 4}


def rx_state(angle):
    return np.array([math.cos(angle / 2), -1j * math.sin(angle / 2)])


@pytest.mark.parametrize("max_iters", [0, 1, 3, 10])
def test_while_loop_stops_at_max_iters(max_iters):
    # cbit 5 is never written, so the condition "cbit 5 == 0" holds forever.
    c = k.Circuit(1)
    c.add_while_loop([5], 0, gates(1, ("rx", 0.3, 0)), max_iters)
    c.ry(0.0, 0)  # execution continues after the loop
    np.testing.assert_allclose(run_sv(c), rx_state(0.3 * max_iters), atol=1e-12)


@pytest.mark.parametrize("iterations", [0, 1, 4])
def test_for_loop_runs_exactly_iterations_times(iterations):
    c = k.Circuit(1)
    c.add_for_loop(iterations, gates(1, ("rx", 0.3, 0)))
    np.testing.assert_allclose(run_sv(c), rx_state(0.3 * iterations), atol=1e-12)


def test_loop_inside_a_branch_reads_measurements_of_its_own_body():
    # Repeat until success: re-prepare |+> and measure until the outcome is 1, inside an if-else.
    retry = gates(2, ("reset", 0), ("h", 0), ("measure", 0, 0))
    loop = k.Circuit(2)
    loop.add_while_loop([0], 0, retry, 200)
    c = k.Circuit(2)
    c.h(0)
    c.measure(0, 0)
    c.add_if_else([0], 0, loop, gates(2, ("x", 1)))
    c.measure(1, 1)
    counts = k.run(c, shots=2000, seed=3).counts()
    assert set(counts) == {"01", "11"}
    # The else-branch (first outcome 1) is taken with probability 1/2.
    assert abs(counts["11"] / 2000 - 0.5) <= 5 * math.sqrt(0.25 / 2000)


def test_measure_all_in_a_body_widens_the_keys():
    c = k.Circuit(5)
    c.measure(0, 1)
    c.add_if_else([0], 0, gates(5, ("x", 4), ("measure_all",)))
    assert k.run(c, shots=3, seed=0).counts() == {"10000": 3}


THETA, PHI = 1.1, 0.7


def teleport(form):
    c = k.Circuit(3)
    c.ry(THETA, 0)
    c.p(PHI, 0)
    c.h(1)
    c.cx(1, 2)
    c.cx(0, 1)
    c.h(0)
    c.measure(0, 0)
    c.measure(1, 1)
    if form == "c_if_last":
        c.x(2)
        c.c_if_last([1], 1)
        c.z(2)
        c.c_if_last([0], 1)
    else:
        c.add_if_else([1], 1, gates(3, ("x", 2)))
        c.add_if_else([0], 0, k.Circuit(3), gates(3, ("z", 2)))
    return c


@pytest.mark.parametrize("form", ["c_if_last", "if_else"])
def test_teleportation_output_is_the_input_state(form):
    c = teleport(form)
    psi = np.array([math.cos(THETA / 2), np.exp(1j * PHI) * math.sin(THETA / 2)])
    for seed in range(16):
        sv = k.run(c, shots=1, seed=seed).statevector().reshape(2, 4)  # [q2][q1 q0]
        column = int(np.argmax(np.abs(sv).sum(axis=0)))
        out = sv[:, column]
        assert abs(np.vdot(psi, out)) == pytest.approx(1.0, abs=1e-12)
    # Statistics of the target: P(q2 = 1) = sin²(θ/2) whatever the measured bits.
    c.measure(2, 2)
    shots = 20000
    counts = k.run(c, shots=shots, seed=21).counts()
    p1 = sum(v for key, v in counts.items() if key[0] == "1") / shots
    expected = math.sin(THETA / 2) ** 2
    assert abs(p1 - expected) <= 5 * math.sqrt(expected * (1 - expected) / shots)
    # and the four correction branches all occur
    assert {key[1:] for key in counts} == {"00", "01", "10", "11"}
