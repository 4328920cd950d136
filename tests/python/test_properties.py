"""Property-based tests of the Python surface (Hypothesis).

Random sequences of Circuit method calls with random arguments, hostile ones included (huge,
negative, NaN, infinite, wrong type), then run on every method this build has, OpenQASM export and
re-import, and the transpiler methods. Every outcome is a result or one of the documented
exceptions (ValueError, TypeError, OverflowError, MemoryError); anything else, the binding's
exception for an aborted native call included, fails the property. Circuits built only from valid
gate calls keep their state, checked against an independent NumPy evolution, through every
method, the OpenQASM round trips and the basis rewrites.

The example budget is small by default so the test command stays fast; set
ORVEK_HYPOTHESIS_PROFILE=long for a long run (README, "Fuzzing").
"""

import math
import os
import pickle

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import orvek_sim.kelvo_python as k
from gate_reference import GATES, apply_matrix, zero_state

settings.register_profile(
    "default", max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
settings.register_profile(
    "long", max_examples=20000, deadline=None, suppress_health_check=list(HealthCheck)
)
settings.load_profile(os.environ.get("ORVEK_HYPOTHESIS_PROFILE", "default"))

DOCUMENTED = (ValueError, TypeError, OverflowError, MemoryError)


def _native_abort_type():
    """The binding's exception for an aborted native call (not a module attribute): a state of zero
    qubits is refused by aborting."""
    try:
        k.run(k.Circuit(0), shots=0)
    except BaseException as e:  # noqa: BLE001 - this is the type being looked up
        return type(e)
    raise AssertionError("a zero-qubit run was accepted")


NATIVE_ABORT = _native_abort_type()
# Aborts that the methods document for inputs a caller can build (a zero-qubit state, an arbitrary
# unitary on a method without a kernel for it); any other abort is a broken invariant and fails the
# property.
DOCUMENTED_ABORTS = (
    "qubit 수는 1 이상이어야 합니다",
    "Mps requires n_qubits >= 1",
    "arbitrary unitary (qc.unitary) 는 현재 method='statevector' (CPU) 에서만 지원됩니다",
)


def documented_abort(e):
    return isinstance(e, NATIVE_ABORT) and any(t in str(e) for t in DOCUMENTED_ABORTS)

# Every backend text run() accepts (primary names and aliases).
RUN_BACKENDS = (
    "statevector", "cpu", "density_matrix", "density", "wgpu", "wgpu_statevector",
    "wgpu_density_matrix", "wgpu_density", "cuda", "custatevec", "cuda_statevector", "mps",
    "mps_statevector", "wgpu_mps", "sparse", "sparse_statevector",
)
ABSENT_MARKERS = ("is not available in this build", "feature 없이 빌드됨")


def _available_backends():
    """Backends of this build: a backend whose trivial run reports that it was left out of the
    build is absent; any other outcome (including a runtime error such as a missing GPU adapter)
    keeps it, so methods that land later are exercised without editing this list."""
    probe = k.Circuit(1)
    probe.h(0)
    probe.measure_all()
    found = []
    for name in RUN_BACKENDS:
        try:
            k.run(probe, shots=1, seed=0, backend=name)
        except ValueError as e:
            if any(m in str(e) for m in ABSENT_MARKERS):
                continue
        found.append(name)
    return found


BACKENDS = _available_backends()
# The amplitude-returning methods among them (state vector, MPS, sparse; CPU and GPU).
STATE_BACKENDS = [b for b in BACKENDS if "density" not in b]
DENSITY_BACKENDS = [b for b in BACKENDS if "density" in b]

# ---------------------------------------------------------------- argument strategies

HOSTILE_INTS = st.sampled_from([-1, -(2**63), 2**32, 2**63, 2**64 - 1, 2**64, 2**100])
WRONG_TYPES = st.sampled_from([None, "0", b"1", 0.5, [0], (1,), {}, object(), 1j])
HOSTILE_FLOATS = st.sampled_from(
    [math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, -0.0, 2**64, 1e16 + 1]
)


def qubit_arg(n):
    valid = st.integers(0, max(n - 1, 0))
    return st.one_of(valid, valid, valid, valid, st.just(n), HOSTILE_INTS, WRONG_TYPES)


def angle_arg():
    finite = st.floats(-8, 8, allow_nan=False)
    return st.one_of(finite, finite, finite, st.integers(-3, 3), HOSTILE_FLOATS, WRONG_TYPES)


def count_arg():
    """Iteration counts and small non-negative values (large valid values are not run)."""
    return st.one_of(st.integers(0, 3), st.integers(0, 3), HOSTILE_INTS, WRONG_TYPES)


def cbits_arg():
    small = st.lists(st.integers(0, 4), min_size=0, max_size=4)
    return st.one_of(
        small, small, small,
        st.lists(st.integers(0, 4), min_size=65, max_size=66),
        st.lists(st.one_of(st.integers(0, 4), HOSTILE_INTS), min_size=1, max_size=3),
        st.just("01"), WRONG_TYPES,
    )


def matrix_arg(dim):
    def unitary(angles):
        a, b, c = angles
        u = GATES["u"][2](a, b, c)
        return u if dim == 2 else np.kron(u, GATES["u"][2](c, a, b))

    finite = st.floats(-4, 4, allow_nan=False)
    return st.one_of(
        st.tuples(finite, finite, finite).map(unitary),
        st.just(np.full((dim, dim), np.nan, dtype=complex)),
        st.just(np.eye(dim + 1, dtype=complex)),
        st.just(np.eye(dim, dtype=np.float64)),
        st.just(np.zeros((dim, dim), dtype=complex)),
        WRONG_TYPES,
    )


def channel_arg():
    p = st.one_of(st.floats(0, 1), st.floats(0, 1), HOSTILE_FLOATS, st.just(-0.5), st.just(1.5))
    one = st.sampled_from(
        ["bit_flip", "phase_flip", "depolarizing", "amplitude_damping", "phase_damping"]
    )
    return st.one_of(
        st.tuples(one, p).map(lambda t: (getattr(k.NoiseChannel, t[0]), (t[1],))),
        st.tuples(p, p).map(lambda t: (k.NoiseChannel.generalized_amplitude_damping, t)),
    )


@st.composite
def call(draw, n, depth=0):
    """One Circuit method call on an n-qubit circuit: (name, args, runnable) where runnable is
    False when the call, if accepted, could make a run long (huge loop counts)."""
    kind = draw(st.sampled_from(
        ["gate"] * 8 + ["measure", "measure_all", "reset", "noise", "noise2", "unitary",
                        "apply_unitary", "c_if_last", "phase", "flow"]
    ))
    if kind == "gate":
        name = draw(st.sampled_from(sorted(GATES)))
        n_angles, n_qubits, _ = GATES[name]
        args = [draw(angle_arg()) for _ in range(n_angles)] + [draw(qubit_arg(n)) for _ in range(n_qubits)]
        return name, args, True
    if kind == "measure":
        return "measure", [draw(qubit_arg(n)), draw(st.one_of(st.integers(0, 4), HOSTILE_INTS))], True
    if kind == "measure_all":
        return "measure_all", [], True
    if kind == "reset":
        return "reset", [draw(qubit_arg(n))], True
    if kind == "noise":
        make, params = draw(channel_arg())
        try:
            channel = make(*params)
        except DOCUMENTED:
            channel = draw(WRONG_TYPES)
        return "add_noise", [channel, draw(qubit_arg(n))], True
    if kind == "noise2":
        eye = [[(1.0 if i == j else 0.0, 0.0) for j in range(4)] for i in range(4)]
        return "add_noise_2q", [k.NoiseChannel2.custom([eye]), draw(qubit_arg(n)), draw(qubit_arg(n))], True
    if kind == "unitary":
        return "unitary", [draw(matrix_arg(2)), draw(qubit_arg(n)), draw(st.booleans())], True
    if kind == "apply_unitary":
        return "apply_unitary", [draw(matrix_arg(4)), [draw(qubit_arg(n)), draw(qubit_arg(n))]], True
    if kind == "c_if_last":
        return "c_if_last", [draw(cbits_arg()), draw(count_arg())], True
    if kind == "phase":
        return "global_phase", [draw(angle_arg())], True
    # control flow with bodies built the same way (shallow)
    if depth >= 2:
        return "measure_all", [], True
    m = draw(st.one_of(st.just(n), st.integers(0, 4)))
    body, body_runnable = build(draw(st.lists(call(m, depth + 1), max_size=4)), m)
    form = draw(st.sampled_from(["if_else", "while", "for", "switch"]))
    if form == "if_else":
        other = draw(st.one_of(st.none(), st.just(body), WRONG_TYPES))
        return "add_if_else", [draw(cbits_arg()), draw(count_arg()), body, other], body_runnable
    if form == "while":
        iters = draw(count_arg())
        runnable = body_runnable and (not isinstance(iters, int) or iters <= 3)
        return "add_while_loop", [draw(cbits_arg()), draw(count_arg()), body, iters], runnable
    if form == "for":
        iters = draw(count_arg())
        runnable = body_runnable and (not isinstance(iters, int) or iters <= 3)
        return "add_for_loop", [iters, body], runnable
    labels = st.one_of(st.none(), st.integers(0, 4), HOSTILE_INTS)
    cases = draw(st.one_of(
        st.lists(st.tuples(labels, st.just(body)), max_size=3),
        st.just([(None, body), (None, body)]),
        st.just([(1,)]),
        WRONG_TYPES,
    ))
    return "add_switch", [draw(cbits_arg()), cases], body_runnable


def build(calls, n):
    """Applies the calls to a new n-qubit circuit; each call is accepted or raises a documented
    exception (then the circuit must be unchanged)."""
    c = k.Circuit(n)
    runnable = True
    for name, args, call_runnable in calls:
        before = repr((c.instructions_nested(), c.global_phase))  # repr: NaN-aware
        try:
            if name == "global_phase":
                c.global_phase = args[0]
            else:
                getattr(c, name)(*args)
            runnable = runnable and call_runnable
        except DOCUMENTED:
            assert repr((c.instructions_nested(), c.global_phase)) == before, (name, args)
    return c, runnable


@st.composite
def hostile_program(draw):
    n = draw(st.integers(0, 4))
    calls = draw(st.lists(call(n), max_size=12))
    return n, calls


def check_result(r, shots, backend):
    counts = r.counts()
    assert all(set(key) <= {"0", "1"} for key in counts)
    assert sum(counts.values()) in (0, shots)
    if "mps" not in backend and "sparse" not in backend:
        probabilities = np.asarray(r.probabilities())
        finite = probabilities[np.isfinite(probabilities)]
        assert np.all(finite >= -1e-5)


# ---------------------------------------------------------------- properties


@given(st.one_of(st.integers(0, 3), HOSTILE_INTS, WRONG_TYPES, HOSTILE_FLOATS))
def test_constructor_accepts_or_raises_documented_errors(n):
    try:
        c = k.Circuit(n)
    except DOCUMENTED:
        return
    assert c.num_qubits() == n


@given(hostile_program(), st.integers(0, 5), st.integers(0, 2**64 - 1), st.sampled_from(["f64", "f32"]))
def test_random_calls_then_every_method_never_crash(program, shots, seed, precision):
    n, calls = program
    c, runnable = build(calls, n)
    if runnable:
        for backend in BACKENDS:
            try:
                r = k.run(c, shots=shots, seed=seed, precision=precision, backend=backend)
            except DOCUMENTED:
                continue
            except BaseException as e:  # noqa: BLE001
                if documented_abort(e):
                    continue
                raise
            check_result(r, shots, backend)
    for version in ("2.0", "3.0", "4"):
        try:
            text = c.to_qasm(version)
        except DOCUMENTED:
            continue
        # An exported text always reads back, with the same qubit count.
        back = k.Circuit.from_qasm(text)
        assert back.num_qubits() == c.num_qubits()
    for rewrite in ("transpile_cx_basis", "transpile_ibm_basis"):
        try:
            getattr(c, rewrite)()
        except DOCUMENTED:
            pass
    assert isinstance(c.is_cx_basis(), bool) and isinstance(c.is_zsx_basis(), bool)
    # The binary encoding keeps everything a circuit holds.
    for copy in (k.Circuit.from_bytes(c.to_bytes()), pickle.loads(pickle.dumps(c))):
        assert repr(copy.instructions_nested()) == repr(c.instructions_nested())  # NaN-aware
        assert copy.num_qubits() == c.num_qubits()
    c.instructions_nested()
    c.instructions()
    try:
        c.transpile(3)
    except DOCUMENTED:
        pass


@given(st.one_of(st.text(max_size=200), st.binary(max_size=200).map(lambda b: b.decode("latin-1")),
                 st.lists(st.sampled_from(
                     ["OPENQASM 3.0;", "qreg q[2];", "creg c[2];", "qubit[3] r;", "h q[0];", "cx q[0], q[1];",
                      "measure q -> c;", "if (c == 1) {", "}", "while (c == 0) {", "for int i in [0:2] {",
                      "rz(pi/2) q;", "gate g(a) x { rx(a) x; }", "g(0.5) q[1];", "reset q[0];", "box {",
                      "switch (c) { case 1 {", "default {", "c[0] = measure q[0];", "x q[5];", "(", ")",
                      "sin(", "**", "-", "1e400", "99999999999999999999", ";"]),
                     max_size=30).map(" ".join)))
def test_from_qasm_gives_a_circuit_or_value_error(text):
    try:
        c = k.Circuit.from_qasm(text)
    except ValueError:
        return
    for version in ("2.0", "3.0"):
        try:
            exported = c.to_qasm(version)
        except ValueError:
            continue
        assert k.Circuit.from_qasm(exported).num_qubits() == c.num_qubits()


@given(st.binary(max_size=300), st.data())
def test_from_bytes_gives_a_circuit_or_value_error(data, draw):
    # Random bytes, and valid encodings with random bytes changed.
    c = k.Circuit(2)
    c.h(0)
    c.measure(0, 0)
    body = k.Circuit(2)
    body.x(1)
    c.add_while_loop([0], 1, body, 3)
    encoded = bytearray(c.to_bytes())
    for _ in range(draw.draw(st.integers(0, 4))):
        encoded[draw.draw(st.integers(0, len(encoded) - 1))] = draw.draw(st.integers(0, 255))
    for blob in (data, bytes(encoded)):
        try:
            k.Circuit.from_bytes(blob)
        except ValueError:
            pass


# ---------------------------------------------------------------- valid circuits keep their state


@st.composite
def valid_gates(draw):
    n = draw(st.integers(1, 4))
    names = [g for g in sorted(GATES) if GATES[g][1] <= n]
    ops = []
    for _ in range(draw(st.integers(0, 12))):
        name = draw(st.sampled_from(names))
        n_angles, n_qubits, _ = GATES[name]
        angles = [draw(st.floats(-7, 7, allow_nan=False)) for _ in range(n_angles)]
        qubits = draw(st.permutations(range(n)))[:n_qubits]
        ops.append((name, angles, list(qubits)))
    return n, ops


def reference_state(n, ops):
    psi = zero_state(n)
    for name, angles, qubits in ops:
        psi = apply_matrix(psi, GATES[name][2](*angles), qubits)
    return psi


def assert_same_state(got, want, up_to_phase, atol):
    got = np.asarray(got, dtype=complex)
    if up_to_phase:
        overlap = np.vdot(want, got)
        got = got * (abs(overlap) / overlap if abs(overlap) > 1e-12 else 1)
    np.testing.assert_allclose(got, want, atol=atol)


@given(valid_gates())
def test_valid_circuits_keep_their_state(program):
    n, ops = program
    c = k.Circuit(n)
    for name, angles, qubits in ops:
        getattr(c, name)(*angles, *qubits)
    psi = reference_state(n, ops)

    for backend in STATE_BACKENDS:
        try:
            r = k.run(c, shots=0, seed=1, backend=backend)
        except ValueError:
            if "wgpu" in backend:
                continue  # no GPU adapter on this machine
            raise
        atol = 1e-5 if "wgpu" in backend else 1e-9
        assert_same_state(r.statevector(), psi, up_to_phase=False, atol=atol)
    for backend in DENSITY_BACKENDS:
        try:
            r = k.run(c, shots=0, seed=1, backend=backend)
        except ValueError as e:
            if "wgpu" in backend and ("3-qubit gate" in str(e) or "GPU adapter" in str(e)):
                continue  # the GPU density has no 3-qubit kernels (or no adapter on this machine)
            raise
        rho = np.asarray(r.density_matrix())
        atol = 1e-5 if "wgpu" in backend else 1e-9
        np.testing.assert_allclose(rho, np.outer(psi, psi.conj()), atol=atol)

    # OpenQASM 2.0 writes the global phase as a comment; 3.0 keeps it (gphase).
    for version, up_to_phase in (("2.0", True), ("3.0", False)):
        back = k.Circuit.from_qasm(c.to_qasm(version))
        assert_same_state(k.run(back, shots=0).statevector(), psi, up_to_phase, atol=1e-9)
    for rewrite, in_basis in (("transpile_cx_basis", "is_cx_basis"), ("transpile_ibm_basis", "is_zsx_basis")):
        try:
            rewritten = getattr(c, rewrite)()
        except ValueError:
            continue  # a gate the rewrite has no decomposition for (its documented error)
        assert getattr(rewritten, in_basis)()
        assert_same_state(k.run(rewritten, shots=0).statevector(), psi, up_to_phase=False, atol=1e-9)
    c.transpile()
    assert_same_state(k.run(c, shots=0).statevector(), psi, up_to_phase=False, atol=1e-9)


@given(valid_gates(), st.integers(1, 64), st.integers(0, 2**64 - 1))
def test_seeded_runs_repeat_and_count_every_shot(program, shots, seed):
    n, ops = program
    c = k.Circuit(n)
    for name, angles, qubits in ops:
        getattr(c, name)(*angles, *qubits)
    c.measure_all()
    for backend in BACKENDS:
        try:
            first = k.run(c, shots=shots, seed=seed, backend=backend).counts()
        except ValueError:
            continue  # a method that cannot take this circuit says so
        assert sum(first.values()) == shots
        assert all(len(key) == n for key in first)
        assert k.run(c, shots=shots, seed=seed, backend=backend).counts() == first


# ---------------------------------------------------------------- object lifecycle

UNINITIALISED = "객체가 초기화되지 않았습니다"


def _filled_examples():
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.measure_all()
    return {
        k.Circuit: c,
        k.SimulationResult: k.run(c, shots=4, seed=3),
        k.NoiseChannel: k.NoiseChannel.amplitude_damping(0.25),
        k.NoiseChannel2: k.NoiseChannel2.custom([[[(1.0 if i == j else 0.0, 0.0) for j in range(4)] for i in range(4)]]),
    }


FILLED = _filled_examples()
# Reading calls (no argument or one the value does not depend on) of each class, by name.
READERS = {
    k.Circuit: ["__repr__", "num_qubits", "instructions", "instructions_nested", "has_dynamic", "to_bytes",
                "__getstate__", "__reduce__", "__copy__", "to_qasm", "is_cx_basis", "is_zsx_basis", "global_phase"],
    k.SimulationResult: ["__repr__", "counts", "statevector", "probabilities", "__getstate__", "__reduce__",
                         "__copy__", "backend", "precision", "mps_max_bond_dim", "sparse_nnz"],
    k.NoiseChannel: ["__repr__", "__getstate__", "__reduce__", "__copy__"],
    k.NoiseChannel2: ["__repr__", "__getstate__", "__reduce__", "__copy__"],
}


def _read(obj, name):
    value = getattr(obj, name)
    return value if not callable(value) else value()


def _comparable(value):
    if isinstance(value, np.ndarray):
        return value.tobytes()
    if isinstance(value, tuple) and len(value) == 3 and callable(value[0]):  # __reduce__
        return value[1], value[2]
    if isinstance(value, (k.Circuit, k.SimulationResult, k.NoiseChannel, k.NoiseChannel2)):
        return value.__getstate__()
    return value


@given(st.sampled_from(sorted(READERS, key=lambda c: c.__name__)), st.data())
def test_unfilled_objects_refuse_every_call_until_filled(cls, data):
    # Random calls on an object made by __new__: each is a TypeError until a fill (a failed fill
    # leaves the object empty); after a successful one the object reads as the value it was filled
    # with, and later fills are ignored.
    reference = FILLED[cls]
    obj = cls.__new__(cls)
    filled = False
    for _ in range(data.draw(st.integers(1, 12))):
        step = data.draw(st.sampled_from(["read", "read", "fill", "bad_fill", "init"]))
        if step == "read":
            name = data.draw(st.sampled_from(READERS[cls]))
            if filled:
                try:
                    want = _comparable(_read(reference, name))
                except ValueError:
                    with pytest.raises(ValueError):
                        _read(obj, name)
                else:
                    assert _comparable(_read(obj, name)) == want
            else:
                with pytest.raises(TypeError, match=UNINITIALISED):
                    _read(obj, name)
        elif step == "fill":
            obj.__setstate__(reference.__getstate__())
            filled = True
        elif step == "bad_fill":
            if filled:
                obj.__setstate__(b"junk")  # ignored on a filled object
            else:
                with pytest.raises(ValueError):
                    obj.__setstate__(b"junk")
        elif cls is k.Circuit:
            obj.__init__(2)  # fills an empty object with Circuit(2); ignored on a filled one
            if not filled:
                reference = k.Circuit(2)
                filled = True
        else:
            with pytest.raises(TypeError):  # these classes have no constructor
                obj.__init__()


def _result_encodings():
    c = k.Circuit(3)
    c.h(0)
    c.cx(0, 1)
    c.ry(0.7, 2)
    c.measure_all()
    noisy = k.Circuit(2)
    noisy.h(0)
    noisy.add_noise(k.NoiseChannel.depolarizing(0.2), 0)
    noisy.measure_all()
    runs = [
        k.run(c, shots=5, seed=1),
        k.run(c, shots=5, seed=1, precision="f32"),
        k.run(c, shots=5, seed=1, backend="density_matrix"),
        k.run(c, shots=5, seed=1, backend="density_matrix", precision="f32"),
        k.run(c, shots=5, seed=1, backend="mps", max_bond_dim=2),
        k.run(c, shots=5, seed=1, backend="mps", precision="f32"),
        k.run(noisy, shots=3, seed=1, backend="mps"),
        k.run(c, shots=5, seed=1, backend="sparse"),
        k.run(noisy, shots=3, seed=1, backend="sparse"),
    ]
    return [r.__getstate__() for r in runs]


RESULT_ENCODINGS = _result_encodings()


def _every_reading_of(r):
    for call in (r.counts, r.statevector, r.probabilities, r.density_matrix, lambda: repr(r), lambda: r.backend,
                 lambda: r.precision, lambda: r.mps_final_norm_sq, lambda: r.mps_observed_max_bond_dim,
                 lambda: r.sparse_nnz, lambda: r.sparse_peak_nnz, lambda: pickle.loads(pickle.dumps(r))):
        try:
            call()
        except ValueError:
            pass
    for width in (1, 2, 3, 4):
        for code in (1, 2, 3):
            try:
                r.expectation([([code] * width, 1.0, 0.0)])
            except ValueError:
                pass


@given(st.sampled_from(range(len(RESULT_ENCODINGS))), st.data())
def test_mutated_result_encodings_decode_to_something_usable_or_raise_value_error(index, data):
    # One to four bytes of a valid encoding changed (every result kind): decoding raises ValueError or
    # gives a result whose every reading works or raises ValueError; no call aborts.
    encoded = bytearray(RESULT_ENCODINGS[index])
    # Half of the changes go to small bytes (widths, counts, flags, tags) and move them by a little,
    # which keeps the rest of the layout readable and so reaches the cross-field checks.
    small = [i for i in range(7, len(encoded)) if encoded[i] <= 32]
    for _ in range(data.draw(st.integers(1, 4))):
        if data.draw(st.booleans()):
            at = data.draw(st.sampled_from(small))
            encoded[at] = (encoded[at] + data.draw(st.sampled_from([-2, -1, 1, 2]))) % 256
        else:
            encoded[data.draw(st.integers(7, len(encoded) - 1))] = data.draw(st.integers(0, 255))
    r = k.SimulationResult.__new__(k.SimulationResult)
    try:
        r.__setstate__(bytes(encoded))
    except ValueError:
        return
    _every_reading_of(r)


@given(st.sampled_from(["NoiseChannel", "NoiseChannel2"]), st.data())
def test_mutated_channel_encodings_decode_to_a_channel_or_raise_value_error(name, data):
    cls = getattr(k, name)
    encoded = bytearray(FILLED[cls].__getstate__())
    for _ in range(data.draw(st.integers(1, 3))):
        encoded[data.draw(st.integers(0, len(encoded) - 1))] = data.draw(st.integers(0, 255))
    obj = cls.__new__(cls)
    try:
        obj.__setstate__(bytes(encoded))
    except ValueError:
        return
    repr(obj)
    if cls is k.NoiseChannel:
        c = k.Circuit(1)
        c.add_noise(obj, 0)
        k.run(c, shots=2, seed=0, backend="density_matrix").density_matrix()
    else:
        c = k.Circuit(2)
        c.add_noise_2q(obj, 0, 1)
        k.run(c, shots=2, seed=0, backend="density_matrix").density_matrix()
