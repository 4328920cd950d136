"""The Circuit class: gate methods and their checks, measurement, reset, arbitrary unitaries,
instruction listings, the global phase and borrow tracking."""

import math

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import GATES

ONE_QUBIT = [n for n, (_, q, _) in GATES.items() if q == 1]
MULTI_QUBIT = [n for n, (_, q, _) in GATES.items() if q > 1]


def angles_for(name):
    return [0.25 * (i + 1) for i in range(GATES[name][0])]


# ---------------------------------------------------------------- construction

def test_new_circuit_is_empty():
    c = k.Circuit(3)
    assert c.num_qubits() == 3
    assert c.instructions() == []
    assert c.instructions_nested() == []
    assert c.global_phase == 0.0
    assert c.has_dynamic() is False


@pytest.mark.parametrize("n", [0, 1, 64, 2**63, 2**64 - 1])
def test_any_non_negative_qubit_count_is_accepted(n):
    assert k.Circuit(n).num_qubits() == n


@pytest.mark.parametrize(
    "arg, exc",
    [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError), ("2", TypeError), (None, TypeError)],
)
def test_bad_qubit_count(arg, exc):
    with pytest.raises(exc, match="n_qubits"):
        k.Circuit(arg)


# ---------------------------------------------------------------- gate methods

@pytest.mark.parametrize("name", sorted(GATES))
def test_gate_method_appends_one_instruction(name):
    n_angles, n_qubits, _ = GATES[name]
    c = k.Circuit(4)
    qubits = [3, 0, 2][:n_qubits]
    angles = angles_for(name)
    assert getattr(c, name)(*angles, *qubits) is None
    assert c.instructions() == [(name, qubits, angles)]
    assert c.instructions_nested() == [(name, tuple(qubits), tuple(angles))]
    flat = c.instructions()[0]
    assert all(type(q) is int for q in flat[1]) and all(type(p) is float for p in flat[2])


@pytest.mark.parametrize("name", sorted(GATES))
def test_gate_method_keywords(name):
    sig = getattr(k.Circuit, name).__text_signature__
    params = [p.strip() for p in sig[1:-1].split(",")][1:]
    n_angles, n_qubits, _ = GATES[name]
    values = angles_for(name) + [1, 0, 2][:n_qubits]
    c = k.Circuit(3)
    getattr(c, name)(**dict(zip(params, values)))
    assert c.instructions() == [(name, values[n_angles:], values[:n_angles])]


@pytest.mark.parametrize("name", ONE_QUBIT)
def test_one_qubit_range_message(name):
    c = k.Circuit(2)
    with pytest.raises(ValueError) as e:
        getattr(c, name)(*angles_for(name), 2)
    assert str(e.value) == f"{name}: qubit 인덱스 2 가 범위를 벗어남 (n_qubits=2)"
    assert c.instructions() == []


@pytest.mark.parametrize("name", MULTI_QUBIT)
def test_multi_qubit_checks(name):
    n_qubits = GATES[name][1]
    a = angles_for(name)
    c = k.Circuit(3)
    # range in parameter order: the first out-of-range operand is named
    bad = [0, 7, 9][:n_qubits]
    with pytest.raises(ValueError) as e:
        getattr(c, name)(*a, *bad)
    assert str(e.value) == f"{name}: qubit 인덱스 7 가 범위를 벗어남 (n_qubits=3)"
    # range is checked before duplicates
    with pytest.raises(ValueError) as e:
        getattr(c, name)(*a, *([5] * n_qubits))
    assert str(e.value) == f"{name}: qubit 인덱스 5 가 범위를 벗어남 (n_qubits=3)"
    dup = [1, 1] if n_qubits == 2 else [0, 1, 0]
    with pytest.raises(ValueError) as e:
        getattr(c, name)(*a, *dup)
    assert str(e.value) == f"{name}: 큐비트 인덱스가 중복됨 ({dup})".replace("'", "")
    assert c.instructions() == []


def test_documented_examples():
    with pytest.raises(ValueError, match=r"^h: qubit 인덱스 2 가 범위를 벗어남 \(n_qubits=2\)$"):
        k.Circuit(2).h(2)
    with pytest.raises(ValueError, match=r"^cx: 큐비트 인덱스가 중복됨 \(\[0, 0\]\)$"):
        k.Circuit(2).cx(0, 0)
    with pytest.raises(ValueError, match=r"^cx: qubit 인덱스 5 가 범위를 벗어남 \(n_qubits=2\)$"):
        k.Circuit(2).cx(5, 5)
    with pytest.raises(ValueError, match=r"^ccx: 큐비트 인덱스가 중복됨 \(\[0, 1, 0\]\)$"):
        k.Circuit(3).ccx(0, 1, 0)


@pytest.mark.parametrize(
    "call, exc, param",
    [
        (lambda c: c.h("0"), TypeError, "qubit"),
        (lambda c: c.h(0.0), TypeError, "qubit"),
        (lambda c: c.h(None), TypeError, "qubit"),
        (lambda c: c.h(-1), OverflowError, "qubit"),
        (lambda c: c.h(2**64), OverflowError, "qubit"),
        (lambda c: c.rx("a", 0), TypeError, "theta"),
        (lambda c: c.rx(None, 0), TypeError, "theta"),
        (lambda c: c.rx(2**2000, 0), OverflowError, "theta"),
        (lambda c: c.cx(0, -3), OverflowError, "target"),
        (lambda c: c.cu(0, 0, 0, "g", 0, 1), TypeError, "gamma"),
        (lambda c: c.measure(0, -1), OverflowError, "cbit"),
        (lambda c: c.measure(0.5, 0), TypeError, "qubit"),
        (lambda c: c.reset([0]), TypeError, "qubit"),
    ],
)
def test_wrong_argument_types_name_the_parameter(call, exc, param):
    c = k.Circuit(2)
    with pytest.raises(exc, match=f"'{param}'"):
        call(c)
    assert c.instructions() == []


def test_numeric_types_that_convert():
    c = k.Circuit(3)
    c.rx(1, np.int64(2))  # int angle, NumPy integer qubit
    c.ry(np.float32(0.5), True)  # bool is an int
    c.cx(np.uint8(0), 2)
    assert c.instructions() == [("rx", [2], [1.0]), ("ry", [1], [0.5]), ("cx", [0, 2], [])]


def test_wrong_argument_count_is_type_error():
    c = k.Circuit(2)
    with pytest.raises(TypeError):
        c.h()
    with pytest.raises(TypeError):
        c.cx(0)
    with pytest.raises(TypeError):
        c.h(0, 1)


def test_angles_are_not_range_checked():
    c = k.Circuit(1)
    for a in (math.nan, math.inf, -1e300):
        c.rz(a, 0)
    got = [p[0] for _, _, p in c.instructions()]
    assert math.isnan(got[0]) and got[1:] == [math.inf, -1e300]


# ---------------------------------------------------------------- measure / reset

def test_measure_formats():
    c = k.Circuit(2)
    assert c.measure(1, 3) is None
    assert c.instructions() == [("measure", [1], [3.0])]
    assert c.instructions_nested() == [("measure", (1,), (3,))]
    assert type(c.instructions_nested()[0][2][0]) is int


def test_measure_checks_qubit_not_cbit():
    c = k.Circuit(2)
    with pytest.raises(ValueError, match=r"^measure: qubit 인덱스 2 가 범위를 벗어남 \(n_qubits=2\)$"):
        c.measure(2, 0)
    c.measure(0, 1000)
    assert c.instructions() == [("measure", [0], [1000.0])]


def test_measure_refuses_absurd_classical_bit():
    c = k.Circuit(1)
    with pytest.raises(ValueError, match="classical bit 인덱스"):
        c.measure(0, 2**40)
    assert c.instructions() == []
    with pytest.raises(ValueError, match="classical bit 인덱스"):
        k.Circuit(2**40).measure_all()


def test_measure_all_and_reset_formats():
    c = k.Circuit(3)
    c.reset(2)
    c.measure_all()
    assert c.instructions() == [("reset", [2], []), ("measure_all", [0, 1, 2], [])]
    assert c.instructions_nested() == [("reset", (2,), ()), ("measure_all", (0, 1, 2), ())]


def test_reset_message():
    with pytest.raises(ValueError) as e:
        k.Circuit(2).reset(4)
    assert str(e.value) == "reset: qubit 4 가 범위를 벗어남 (n_qubits=2)"


@pytest.mark.parametrize(
    "build, dynamic",
    [
        (lambda c: (c.h(0), c.measure(0, 0), c.measure(1, 1)), False),
        (lambda c: (c.measure(0, 0), c.h(0)), True),
        (lambda c: (c.h(0), c.measure_all()), False),
        (lambda c: (c.measure_all(), c.measure(0, 0)), True),
        (lambda c: (c.reset(0),), True),
        (lambda c: (c.h(0), c.cx(0, 1)), False),
    ],
)
def test_has_dynamic(build, dynamic):
    c = k.Circuit(2)
    build(c)
    assert c.has_dynamic() is dynamic


# ---------------------------------------------------------------- apply_unitary

def eye(d):
    return np.eye(d, dtype=np.complex128)


@pytest.mark.parametrize(
    "n, matrix, targets, message",
    [
        (2, eye(2), [], "unitary: targets 는 비어 있을 수 없음"),
        (2, eye(4), [0], "unitary: matrix shape [4, 4] 가 targets 수 1 (2^k = 2) 와 불일치"),
        (3, np.zeros((4, 2), np.complex128), [0, 1], "unitary: matrix shape [4, 2] 가 targets 수 2 (2^k = 4) 와 불일치"),
        # the shape is checked before the targets
        (2, eye(4), [5], "unitary: matrix shape [4, 4] 가 targets 수 1 (2^k = 2) 와 불일치"),
        (2, eye(4), [0, 2], "unitary: qubit 인덱스 2 가 범위를 벗어남 (n_qubits=2)"),
        (3, eye(4), [1, 1], "unitary: targets 중복 [1, 1] (distinct 해야 함)"),
        (3, eye(8), [0, 2, 0], "unitary: targets 중복 [0, 2, 0] (distinct 해야 함)"),
        # more targets than qubits: cannot describe a matrix here, reported without forming 2^k
        (2, eye(8), [0, 1, 0], "unitary: targets 중복 [0, 1, 0] (distinct 해야 함)"),
        (2, eye(2), list(range(64)), "unitary: qubit 인덱스 2 가 범위를 벗어남 (n_qubits=2)"),
        (2, eye(2), [0] * 200, "unitary: targets 중복 [" + ", ".join(["0"] * 200) + "] (distinct 해야 함)"),
        # 4^k not representable: the shape cannot match, d is written exactly
        (100, eye(2), list(range(40)), "unitary: matrix shape [2, 2] 가 targets 수 40 (2^k = 1099511627776) 와 불일치"),
        (100, eye(2), list(range(70)),
         f"unitary: matrix shape [2, 2] 가 targets 수 70 (2^k = {2**70}) 와 불일치"),
    ],
)
def test_apply_unitary_checks(n, matrix, targets, message):
    c = k.Circuit(n)
    with pytest.raises(ValueError) as e:
        c.apply_unitary(matrix, targets)
    assert str(e.value) == message
    assert c.instructions() == []


@pytest.mark.parametrize(
    "matrix, targets, param",
    [
        (np.eye(2), [0], "matrix"),  # float64
        (np.eye(2, dtype=np.complex64), [0], "matrix"),
        (np.eye(2, dtype=np.complex128).astype(">c16"), [0], "matrix"),  # byte-swapped
        (np.zeros((2, 2, 1), np.complex128), [0], "matrix"),
        (np.zeros(4, np.complex128), [0], "matrix"),
        ([[1, 0], [0, 1]], [0], "matrix"),
        (eye(2), "0", "targets"),
        (eye(2), 0, "targets"),
        (eye(2), [0.0], "targets"),
    ],
)
def test_apply_unitary_argument_types(matrix, targets, param):
    c = k.Circuit(2)
    with pytest.raises(TypeError, match=f"'{param}'"):
        c.apply_unitary(matrix, targets)
    assert c.instructions() == []


def test_apply_unitary_negative_target_is_overflow():
    with pytest.raises(OverflowError, match="'targets'"):
        k.Circuit(2).apply_unitary(eye(2), [-1])


def test_apply_unitary_formats_and_sequences():
    c = k.Circuit(3)
    c.apply_unitary(eye(4), (2, 0))
    c.apply_unitary(eye(2), np.array([1]))
    assert c.instructions() == [("unitary", [2, 0], []), ("unitary", [1], [])]
    assert c.instructions_nested() == [("unitary", (2, 0), ()), ("unitary", (1,), ())]


@pytest.mark.oversized_allocation
def test_huge_broadcast_matrix_is_not_taken_for_an_empty_one():
    # 2^29 x 2^29 zero-stride view of a single element: its shape is right for 29 targets, but its
    # 2^58 elements cannot be copied. It must fail cleanly, never append a short matrix.
    d = 2**29
    m = np.lib.stride_tricks.as_strided(np.zeros(1, np.complex128), shape=(d, d), strides=(0, 0))
    c = k.Circuit(29)
    with pytest.raises(MemoryError):
        c.apply_unitary(m, list(range(29)))
    assert c.instructions() == []
    c.h(0)  # still usable
    assert c.instructions() == [("h", [0], [])]


# ---------------------------------------------------------------- listings

def test_instructions_are_fresh_lists():
    c = k.Circuit(2)
    c.h(0)
    a = c.instructions()
    a[0][1].append(5)
    a.clear()
    assert c.instructions() == [("h", [0], [])]


def test_mixed_program_order():
    c = k.Circuit(3)
    c.u(0.1, 0.2, 0.3, 2)
    c.cu(0.1, 0.2, 0.3, 0.4, 2, 0)
    c.apply_unitary(eye(2), [1])
    c.measure(2, 0)
    c.measure_all()
    assert c.instructions() == [
        ("u", [2], [0.1, 0.2, 0.3]),
        ("cu", [2, 0], [0.1, 0.2, 0.3, 0.4]),
        ("unitary", [1], []),
        ("measure", [2], [0.0]),
        ("measure_all", [0, 1, 2], []),
    ]


# ---------------------------------------------------------------- global phase

def test_global_phase_property():
    c = k.Circuit(1)
    c.global_phase = 1.25
    assert c.global_phase == 1.25
    c.global_phase = 2  # int accepted
    assert c.global_phase == 2.0 and type(c.global_phase) is float
    with pytest.raises(TypeError, match="global_phase"):
        c.global_phase = "x"
    assert c.global_phase == 2.0
    with pytest.raises(AttributeError) as e:
        del c.global_phase
    assert str(e.value) == "can't delete attribute"
    assert c.global_phase == 2.0


# ---------------------------------------------------------------- borrows

class Reenter:
    """An integer whose conversion runs Python code first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value


def test_read_during_mutation_is_a_borrow_error():
    c = k.Circuit(2)
    with pytest.raises(RuntimeError, match="borrowed"):
        c.h(Reenter(0, c.instructions))
    assert c.instructions() == []


def test_mutation_during_mutation_is_a_borrow_error():
    c = k.Circuit(2)
    with pytest.raises(RuntimeError, match="borrowed"):
        c.cx(0, Reenter(1, lambda: c.x(0)))
    assert c.instructions() == []
    c.global_phase = 0.5
    with pytest.raises(RuntimeError, match="borrowed"):
        c.apply_unitary(eye(2), [Reenter(0, lambda: setattr(c, "global_phase", 1.0))])
    assert c.global_phase == 0.5 and c.instructions() == []


def test_other_circuits_are_free_during_a_mutation():
    c, other = k.Circuit(2), k.Circuit(2)
    c.h(Reenter(0, lambda: other.x(1)))
    assert c.instructions() == [("h", [0], [])]
    assert other.instructions() == [("x", [1], [])]


def test_run_during_mutation_is_a_borrow_error():
    c = k.Circuit(1)
    with pytest.raises(RuntimeError, match="borrowed"):
        c.h(Reenter(0, lambda: k.run(c, shots=0)))
    # nothing is left borrowed
    c.h(0)
    assert len(c.instructions()) == 1


def test_noise_has_no_listing_entry():
    if not hasattr(k, "NoiseChannel"):
        pytest.skip("noise channels not built")
    c = k.Circuit(2)
    c.h(0)
    c.add_noise(k.NoiseChannel.depolarizing(0.1), 0)
    c.cx(0, 1)
    assert c.instructions() == [("h", [0], []), ("cx", [0, 1], [])]
    assert c.instructions_nested() == [("h", (0,), ()), ("cx", (0, 1), ())]
    assert c.has_dynamic() is False
