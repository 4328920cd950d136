"""Pickling, copying and the bytes encoding of Circuit, NoiseChannel, NoiseChannel2 and
SimulationResult: lossless round trips (instructions_nested, exact parameter bits, simulated states
against a NumPy reference), damaged bytes ending in ValueError, and objects crossing a process
boundary through ProcessPoolExecutor."""

import concurrent.futures
import copy
import math
import multiprocessing
import pickle
import struct

import numpy as np
import pytest

import orvek_sim.kelvo_python as k
from gate_reference import GATES, apply_matrix, random_circuit

PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))


def through_pickle(obj, protocol):
    return pickle.loads(pickle.dumps(obj, protocol=protocol))


# Every way a value can be reproduced; each must give an equal, independent object.
REPRODUCERS = [pytest.param(lambda o, p=p: through_pickle(o, p), id=f"pickle{p}") for p in PROTOCOLS] + [
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
]


def bits(x):
    return struct.pack("<d", x)


def params_bits(nested):
    """instructions_nested with every float replaced by its bit pattern (so NaN and -0.0 compare)."""
    if isinstance(nested, float):
        return bits(nested)
    if isinstance(nested, (tuple, list)):
        return tuple(params_bits(x) for x in nested)
    return nested


CHANNELS = [
    k.NoiseChannel.bit_flip(0.1),
    k.NoiseChannel.phase_flip(0.25),
    k.NoiseChannel.depolarizing(1.0),
    k.NoiseChannel.amplitude_damping(0.3),
    k.NoiseChannel.phase_damping(0.0),
    k.NoiseChannel.generalized_amplitude_damping(0.2, 0.9),
    k.NoiseChannel.custom([[[(math.sqrt(0.6), 0), (0, 0)], [(0, 0), (math.sqrt(0.6), 0)]],
                           [[(0, 0), (0, math.sqrt(0.4))], [(0, -math.sqrt(0.4)), (0, 0)]]]),
]
IDENTITY4 = [[(1.0 if i == j else 0.0, 0.0) for j in range(4)] for i in range(4)]
SWAP4 = [[(1.0 if (i, j) in {(0, 0), (1, 2), (2, 1), (3, 3)} else 0.0, 0.0) for j in range(4)] for i in range(4)]
CHANNEL2 = k.NoiseChannel2.custom(
    [[[(math.sqrt(0.7) * e[0], 0.0) for e in row] for row in IDENTITY4],
     [[(math.sqrt(0.3) * e[0], 0.0) for e in row] for row in SWAP4]])


def random_body(rng, n, depth):
    """A small random circuit of every instruction kind; control flow nests up to `depth`."""
    c = k.Circuit(n)
    for _ in range(int(rng.integers(3, 9))):
        choice = int(rng.integers(0, 11 if depth > 0 else 6))
        q = int(rng.integers(n))
        if choice == 0:
            name = sorted(GATES)[int(rng.integers(len(GATES)))]
            n_angles, n_qubits, _ = GATES[name]
            qubits = [int(x) for x in rng.choice(n, n_qubits, replace=False)]
            getattr(c, name)(*[float(a) for a in rng.normal(size=n_angles)], *qubits)
        elif choice == 1:
            m = np.linalg.qr(rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))[0]
            c.apply_unitary(m, [int(x) for x in rng.choice(n, 2, replace=False)])
        elif choice == 2:
            c.add_noise(CHANNELS[int(rng.integers(len(CHANNELS)))], q)
        elif choice == 3:
            a, b = (int(x) for x in rng.choice(n, 2, replace=False))
            c.add_noise_2q(CHANNEL2, a, b)
        elif choice == 4:
            c.measure(q, int(rng.integers(4)))
        elif choice == 5:
            c.reset(q)
        elif choice == 6:
            c.x(q)
            c.c_if_last([int(rng.integers(4))], int(rng.integers(2)))
        elif choice == 7:
            other = random_body(rng, n, depth - 1) if rng.integers(2) else None
            c.add_if_else([0, 1], int(rng.integers(4)), random_body(rng, n, depth - 1), other)
        elif choice == 8:
            c.add_while_loop([int(rng.integers(4))], 1, random_body(rng, n, depth - 1), int(rng.integers(1, 4)))
        elif choice == 9:
            c.add_for_loop(int(rng.integers(0, 3)), random_body(rng, n, depth - 1))
        else:
            c.add_switch([0, 2], [(0, random_body(rng, n, depth - 1)), (None, random_body(rng, n, depth - 1)),
                                  (3, random_body(rng, n, depth - 1))])
    return c


def random_dynamic_circuit(seed):
    rng = np.random.default_rng(seed)
    c = random_body(rng, 3, depth=3)
    c.global_phase = float(rng.normal())
    c.measure_all()
    return c


def assert_same_circuit(a, b):
    assert b.num_qubits() == a.num_qubits()
    assert bits(b.global_phase) == bits(a.global_phase)
    assert params_bits(b.instructions_nested()) == params_bits(a.instructions_nested())
    assert params_bits(b.instructions()) == params_bits(a.instructions())
    assert b.to_bytes() == a.to_bytes()


def assert_same_run(a, b, **options):
    ra, rb = k.run(a, shots=64, seed=11, **options), k.run(b, shots=64, seed=11, **options)
    assert ra.counts() == rb.counts()
    if ra.backend == "statevector":
        np.testing.assert_array_equal(ra.statevector(), rb.statevector())
    else:
        np.testing.assert_array_equal(ra.density_matrix(), rb.density_matrix())


@pytest.mark.parametrize("reproduce", REPRODUCERS)
@pytest.mark.parametrize("seed", range(6))
def test_random_circuits_of_every_kind_round_trip(seed, reproduce):
    c = random_dynamic_circuit(seed)
    d = reproduce(c)
    assert d is not c
    assert_same_circuit(c, d)
    assert_same_run(c, d)  # trajectories: every noise branch, measurement and condition replayed


@pytest.mark.parametrize("seed", range(4))
def test_static_circuit_state_matches_numpy_after_bytes_round_trip(seed):
    rng = np.random.default_rng(100 + seed)
    c, psi = random_circuit(rng, 4, 40)
    m = np.linalg.qr(rng.normal(size=(8, 8)) + 1j * rng.normal(size=(8, 8)))[0]
    c.apply_unitary(m, [2, 0, 3])
    psi = apply_matrix(psi, m, [2, 0, 3])
    c.global_phase = 0.7
    psi = psi * np.exp(0.7j)
    d = k.Circuit.from_bytes(c.to_bytes())
    np.testing.assert_allclose(k.run(d, shots=0).statevector(), psi, atol=1e-12)


def test_exact_parameter_bits_and_register_survive():
    odd = [float("nan"), -0.0, 5e-324, math.nextafter(1.0, 2.0), -math.inf, 1e308]
    c = k.Circuit(3)
    for i, x in enumerate(odd):
        c.u(x, odd[(i + 1) % 6], odd[(i + 2) % 6], i % 3)
        c.cu(x, 0.1, x, odd[(i + 3) % 6], i % 3, (i + 1) % 3)
    c.measure(2, 40)
    c.global_phase = -0.0
    for reproduce in (lambda o: through_pickle(o, 0), lambda o: k.Circuit.from_bytes(o.to_bytes()), copy.deepcopy):
        d = reproduce(c)
        assert_same_circuit(c, d)
        assert d.instructions()[-1] == ("measure", [2], [40.0])
    # The register width shows in the keys of a run.
    d = through_pickle(c, 5)
    c2 = k.Circuit(1)
    c2.measure(0, 40)
    assert [len(key) for key in k.run(through_pickle(c2, 2), shots=1, seed=0).counts()] == [41]
    assert d.num_qubits() == 3


def test_copies_are_independent():
    c = k.Circuit(2)
    c.h(0)
    for d in (copy.copy(c), copy.deepcopy(c), through_pickle(c, 4), k.Circuit.from_bytes(c.to_bytes())):
        d.x(1)
        d.global_phase = 1.0
        assert c.instructions() == [("h", [0], [])]
        assert c.global_phase == 0.0


@pytest.mark.parametrize("obj", [k.Circuit(2), CHANNELS[0], CHANNEL2, k.run(k.Circuit(1), shots=0)],
                         ids=["Circuit", "NoiseChannel", "NoiseChannel2", "SimulationResult"])
def test_setstate_leaves_an_object_that_has_a_value_unchanged(obj):
    before = obj.__getstate__()
    other = {k.Circuit: k.Circuit(5), k.NoiseChannel: CHANNELS[-1], k.NoiseChannel2: k.NoiseChannel2.custom([IDENTITY4]),
             k.SimulationResult: k.run(k.Circuit(3), shots=0)}[type(obj)].__getstate__()
    obj.__setstate__(other)
    assert obj.__getstate__() == before


@pytest.mark.parametrize("reproduce", REPRODUCERS)
@pytest.mark.parametrize("index", range(len(CHANNELS)))
def test_every_channel_round_trips(index, reproduce):
    ch = CHANNELS[index]
    d = reproduce(ch)
    assert isinstance(d, k.NoiseChannel) and d is not ch
    assert repr(d) == repr(ch)
    # Same action: the density matrices of a circuit using either channel are equal bit for bit.
    a, b = k.Circuit(1), k.Circuit(1)
    for circuit, channel in ((a, ch), (b, d)):
        circuit.h(0)
        circuit.ry(0.3, 0)
        circuit.add_noise(channel, 0)
    assert_same_run(a, b, backend="density_matrix")


@pytest.mark.parametrize("reproduce", REPRODUCERS)
def test_two_qubit_channel_round_trips(reproduce):
    d = reproduce(CHANNEL2)
    assert isinstance(d, k.NoiseChannel2) and repr(d) == repr(CHANNEL2)
    a, b = k.Circuit(2), k.Circuit(2)
    for circuit, channel in ((a, CHANNEL2), (b, d)):
        circuit.h(0)
        circuit.rx(0.4, 1)
        circuit.add_noise_2q(channel, 1, 0)
    assert_same_run(a, b, backend="density_matrix")


def available_results():
    c = k.Circuit(3)
    c.h(0)
    c.cx(0, 1)
    c.ry(0.3, 2)
    c.measure_all()
    out = []
    for backend in ("statevector", "density_matrix", "mps", "sparse"):
        for precision in ("f64", "f32"):
            try:
                out.append(pytest.param(k.run(c, shots=200, seed=5, backend=backend, precision=precision),
                                        id=f"{backend}-{precision}"))
            except ValueError:
                pass  # a method this build does not have
    return out


RESULT_PROPERTIES = ["precision", "backend", "mps_max_bond_dim", "mps_final_norm_sq", "mps_truncation_error_sum",
                     "mps_trunc_threshold", "mps_observed_max_bond_dim", "sparse_nnz", "sparse_peak_nnz"]


def array_or_error(fn):
    try:
        return fn()
    except ValueError as e:
        return str(e)


@pytest.mark.parametrize("reproduce", REPRODUCERS)
@pytest.mark.parametrize("result", available_results())
def test_results_of_every_kind_round_trip(result, reproduce):
    d = reproduce(result)
    assert isinstance(d, k.SimulationResult) and d is not result
    assert d.counts() == result.counts()
    for name in RESULT_PROPERTIES:
        assert getattr(d, name) == getattr(result, name), name
    for method in ("statevector", "probabilities", "density_matrix"):
        x, y = array_or_error(getattr(result, method)), array_or_error(getattr(d, method))
        if isinstance(x, str):
            assert y == x
        else:
            assert x.dtype == y.dtype
            np.testing.assert_array_equal(x, y)
    terms = [([3, 0, 0], 1.0, 0.0), ([1, 1, 0], 0.5, 0.0)]
    assert array_or_error(lambda: d.expectation(terms)) == array_or_error(lambda: result.expectation(terms))


# ---- damaged and foreign bytes -------------------------------------------------------------


def fuzz_variants(valid, rng):
    """Every truncation, one flipped bit and one random byte at every position."""
    for n in range(len(valid)):
        yield valid[:n]
    for i in range(len(valid)):
        b = bytearray(valid)
        b[i] ^= 1 << int(rng.integers(8))
        yield bytes(b)
        b[i] = int(rng.integers(256))
        yield bytes(b)


def test_damaged_circuit_bytes_give_value_error_or_a_valid_circuit():
    rng = np.random.default_rng(7)
    valid = random_dynamic_circuit(3).to_bytes()
    refused = decoded = 0
    for data in fuzz_variants(valid, rng):
        try:
            c = k.Circuit.from_bytes(data)
        except ValueError as e:
            assert str(e).startswith("from_bytes: ")
            refused += 1
            continue
        decoded += 1
        # Whatever decodes is a usable circuit: it lists, re-encodes and runs.
        c.instructions_nested()
        assert k.Circuit.from_bytes(c.to_bytes()).to_bytes() == c.to_bytes()
        if c.num_qubits() <= 4:
            k.run(c, shots=2, seed=1)
    assert refused >= len(valid) and decoded > 0


@pytest.mark.parametrize("obj", [CHANNELS[0], CHANNELS[-1], CHANNEL2] + [p.values[0] for p in available_results()[:2]],
                         ids=["bit_flip", "custom", "custom2", "sv-f64", "sv-f32"])
def test_damaged_pickles_give_value_error_or_an_equal_kind(obj):
    rng = np.random.default_rng(8)
    cls = type(obj)
    for data in fuzz_variants(obj.__getstate__(), rng):
        fresh = cls.__new__(cls)
        try:
            fresh.__setstate__(data)
        except ValueError as e:
            assert str(e).startswith("from_bytes: ")
            continue
        assert type(through_pickle(fresh, 5)) is cls


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "from_bytes: orvek_sim 직렬화 데이터가 아닙니다 (magic 불일치) (offset 0)"),
        (b"OPENQASM 3.0;", "magic 불일치"),
        (k.NoiseChannel.bit_flip(0.5).__getstate__(), "Circuit 를 기대했지만 객체 태그가 2 입니다"),
        (k.Circuit(1).to_bytes()[:4] + b"\x09\x00\x01", "지원하지 않는 형식 버전 9"),
        (k.Circuit(1).to_bytes() + b"\x00", "1 바이트가 남습니다"),
    ],
)
def test_foreign_bytes_messages(data, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        k.Circuit.from_bytes(data)


def test_from_bytes_accepts_bytes_like_and_refuses_others():
    c = random_dynamic_circuit(1)
    data = c.to_bytes()
    for view in (bytearray(data), memoryview(data), np.frombuffer(data, dtype=np.uint8)):
        assert_same_circuit(c, k.Circuit.from_bytes(view))
    for bad in ("text", 3, None, [1, 2]):
        with pytest.raises(TypeError, match="argument 'data'"):
            k.Circuit.from_bytes(bad)


def test_nesting_limit_and_size_claims_are_checked():
    # 65 nested for-loops built by hand: header, 1 qubit, 0 cbits, phase, two empty tables.
    head = k.Circuit(1).to_bytes()[:7] + b"\x01\x00" + bytes(8) + b"\x00\x00"
    deep = head + b"\x01\x0a\x01" * 65 + b"\x00"
    with pytest.raises(ValueError, match="중첩 깊이가 한계 64"):
        k.Circuit.from_bytes(deep)
    ok = head + b"\x01\x0a\x01" * 64 + b"\x00"
    assert k.Circuit.from_bytes(ok).has_dynamic()
    # A claimed count far beyond the data is refused before anything is allocated.
    with pytest.raises(ValueError, match="개수"):
        k.Circuit.from_bytes(head + b"\xff\xff\xff\xff\xff\xff\xff\xff\x7f")


# ---- across processes ------------------------------------------------------------------------


def run_in_worker(circuit, seed):
    """Runs in another process: the circuit arrives pickled, the result goes back pickled."""
    return circuit, k.run(circuit, shots=128, seed=seed)


def test_process_pool_round_trip():
    circuits = [random_dynamic_circuit(s) for s in range(4)]
    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=ctx) as pool:
        outcomes = list(pool.map(run_in_worker, circuits, range(4)))
    for seed, (c, (echoed, result)) in enumerate(zip(circuits, outcomes)):
        assert_same_circuit(c, echoed)
        local = k.run(c, shots=128, seed=seed)
        assert result.counts() == local.counts()
        np.testing.assert_array_equal(result.statevector(), local.statevector())
