"""The module itself and run(): attributes, argument conversion, the checks in their order,
engine errors, aborted native calls, allocation failure, seeds and the interpreter lock."""

import math
import threading
import time

import pytest

import orvek_sim.kelvo_python as k

CLASSES = ["Circuit", "SimulationResult", "NoiseChannel", "NoiseChannel2"]
FUNCTIONS = [
    "run",
    "tensornet_amplitude",
    "tensornet_run",
    "tensornet_expectation",
    "tensornet_contraction_cost",
    "tensornet_plan",
    "tensornet_plan_profile",
    "tensornet_plan_with_path",
    "tensornet_amplitude_worker",
    "tensornet_amplitude_worker_with_plan",
    "stabilizer_counts",
    "clifford_t_amplitude",
    "clifford_t_expectation",
    "clifford_t_sample",
    "camps_expectation",
    "tensornet_amplitude_batch",
]
PRECISION_MSG = "precision 은 'f32' 또는 'f64' 여야 합니다 (입력: {})"
BACKEND_MSG = (
    "backend 는 'statevector' / 'density_matrix' / 'wgpu' / 'wgpu_density_matrix' / 'cuda' / 'mps' / "
    "'wgpu_mps' / 'sparse' 여야 합니다 (입력: {})"
)
ALL_BACKENDS = [
    "statevector", "cpu", "density_matrix", "density", "wgpu", "wgpu_statevector", "wgpu_density_matrix",
    "wgpu_density", "cuda", "custatevec", "cuda_statevector", "mps", "mps_statevector", "wgpu_mps", "sparse",
    "sparse_statevector",
]


def bell():
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.measure_all()
    return c


# ---------------------------------------------------------------- module

def test_attributes_are_only_listed_classes_and_functions_in_order():
    public = [name for name in vars(k) if not name.startswith("__")]
    assert {"Circuit", "SimulationResult", "run"} <= set(public)
    assert set(public) <= set(CLASSES + FUNCTIONS)
    classes = [n for n in public if n in CLASSES]
    functions = [n for n in public if n in FUNCTIONS]
    assert classes == [n for n in CLASSES if n in classes]
    assert functions == [n for n in FUNCTIONS if n in functions]
    # classes come before functions
    assert public == classes + functions


def test_classes_live_in_the_module():
    assert k.Circuit.__name__ == "Circuit"
    assert k.SimulationResult.__name__ == "SimulationResult"


# ---------------------------------------------------------------- run: defaults and conversion

def test_run_with_defaults():
    r = k.run(bell())
    assert r.precision == "f64" and r.backend == "statevector"
    assert sum(r.counts().values()) == 1024


@pytest.mark.parametrize(
    "kwargs, exc, param",
    [
        ({"shots": -1}, OverflowError, "shots"),
        ({"shots": 2**64}, OverflowError, "shots"),
        ({"shots": 1.0}, TypeError, "shots"),
        ({"shots": "10"}, TypeError, "shots"),
        ({"shots": None}, TypeError, "shots"),
        ({"seed": -1}, OverflowError, "seed"),
        ({"seed": 2**64}, OverflowError, "seed"),
        ({"seed": 1.5}, TypeError, "seed"),
        ({"precision": 64}, TypeError, "precision"),
        ({"precision": None}, TypeError, "precision"),
        ({"backend": b"cpu"}, TypeError, "backend"),
        ({"max_bond_dim": -1}, OverflowError, "max_bond_dim"),
        ({"max_bond_dim": 2.0}, TypeError, "max_bond_dim"),
        ({"trunc_threshold": "0"}, TypeError, "trunc_threshold"),
        ({"trunc_threshold": None}, TypeError, "trunc_threshold"),
        ({"trunc_threshold": 10**400}, OverflowError, "trunc_threshold"),
        ({"sparse_max_entries": -5}, OverflowError, "sparse_max_entries"),
        ({"sparse_epsilon": [0.0]}, TypeError, "sparse_epsilon"),
    ],
)
def test_conversion_errors_name_the_parameter(kwargs, exc, param):
    with pytest.raises(exc, match=f"argument '{param}'"):
        k.run(bell(), **kwargs)


@pytest.mark.parametrize("bad", [None, 3, "circuit", k.Circuit])
def test_circuit_must_be_a_circuit(bad):
    with pytest.raises(TypeError, match="argument 'circuit'"):
        k.run(bad)


def test_conversion_comes_before_every_check():
    # shots=-1 fails in conversion although precision and backend are also wrong
    with pytest.raises(OverflowError, match="'shots'"):
        k.run(bell(), shots=-1, precision="bad", backend="bad")
    # a later parameter's conversion still comes before the precision check
    with pytest.raises(TypeError, match="'sparse_epsilon'"):
        k.run(bell(), precision="bad", sparse_epsilon="x")


def test_keyword_and_positional_arguments():
    r = k.run(bell(), 10, 5, "f32", "cpu", 8, 0.0, 100, 0.0)
    assert r.precision == "f32" and sum(r.counts().values()) == 10
    r = k.run(circuit=bell(), shots=3, seed=None)
    assert sum(r.counts().values()) == 3
    with pytest.raises(TypeError):
        k.run(bell(), shot=3)


# ---------------------------------------------------------------- run: checks

@pytest.mark.parametrize(
    "text, shown",
    [
        ("f16", '"f16"'),
        ("F64", '"F64"'),
        ("", '""'),
        ('a"b', '"a\\"b"'),
        ("a\\b", '"a\\\\b"'),
        ("f\n64\t", '"f\\n64\\t"'),
        ("한", '"한"'),
    ],
)
def test_precision_message(text, shown):
    with pytest.raises(ValueError) as e:
        k.run(bell(), precision=text)
    assert str(e.value) == PRECISION_MSG.format(shown)


@pytest.mark.parametrize("text, shown", [("gpu", '"gpu"'), ("Statevector", '"Statevector"'), ("mps\x01", '"mps\\u{1}"')])
def test_backend_message(text, shown):
    with pytest.raises(ValueError) as e:
        k.run(bell(), backend=text)
    assert str(e.value) == BACKEND_MSG.format(shown)


def test_precision_is_checked_before_backend():
    with pytest.raises(ValueError) as e:
        k.run(bell(), precision="f16", backend="nope")
    assert str(e.value) == PRECISION_MSG.format('"f16"')


@pytest.mark.parametrize("backend", ALL_BACKENDS)
def test_every_backend_name_is_accepted(backend):
    try:
        k.run(bell(), shots=4, backend=backend)
    except ValueError as e:  # an engine error for a method not available here is fine
        assert not str(e).startswith("backend 는")


@pytest.mark.parametrize("backend", ALL_BACKENDS)
def test_zero_sizes_are_refused_for_every_backend(backend):
    with pytest.raises(ValueError) as e:
        k.run(bell(), backend=backend, max_bond_dim=0)
    assert str(e.value) == "max_bond_dim 은 1 이상이어야 합니다"
    with pytest.raises(ValueError) as e:
        k.run(bell(), backend=backend, sparse_max_entries=0)
    assert str(e.value) == "sparse_max_entries 는 1 이상이어야 합니다"


@pytest.mark.parametrize(
    "value, shown",
    [(-1, "-1"), (-1.0, "-1"), (-0.5, "-0.5"), (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"),
     (-1e-300, "-0." + "0" * 299 + "1"), (-1e20, "-100000000000000000000")],
)
@pytest.mark.parametrize("param", ["trunc_threshold", "sparse_epsilon"])
def test_threshold_messages(param, value, shown):
    name_msg = {
        "trunc_threshold": "trunc_threshold 는 유한한 0 이상의 값이어야 합니다 (입력: {})",
        "sparse_epsilon": "sparse_epsilon 는 유한한 0 이상의 값이어야 합니다 (입력: {})",
    }[param]
    with pytest.raises(ValueError) as e:
        k.run(bell(), **{param: value})
    assert str(e.value) == name_msg.format(shown)


@pytest.mark.parametrize("param", ["trunc_threshold", "sparse_epsilon"])
@pytest.mark.parametrize("value", [-0.0, 0, 0.0, 1e-300, 0.5, 7, 1e300])
def test_thresholds_accepted(param, value):
    k.run(bell(), shots=1, **{param: value})


def test_check_order_between_limits():
    # step order: bond dimension, truncation threshold, sparse entries, sparse epsilon
    cases = [
        ({"max_bond_dim": 0, "trunc_threshold": -1}, "max_bond_dim 은"),
        ({"trunc_threshold": -1, "sparse_max_entries": 0}, "trunc_threshold 는"),
        ({"sparse_max_entries": 0, "sparse_epsilon": -1}, "sparse_max_entries 는"),
        ({"backend": "bad", "max_bond_dim": 0}, "backend 는"),
    ]
    for kwargs, prefix in cases:
        with pytest.raises(ValueError) as e:
            k.run(bell(), **kwargs)
        assert str(e.value).startswith(prefix), kwargs


@pytest.mark.parametrize(
    "precision, message",
    [
        ("f64", "지원되지 않음: cuda statevector f64: orvek-sim 이 'gpu-cuda' feature 없이 빌드됨"),
        ("f32", "지원되지 않음: cuda statevector: orvek-sim 이 'gpu-cuda' feature 없이 빌드됨."),
    ],
)
def test_engine_error_is_value_error_with_its_text(precision, message):
    with pytest.raises(ValueError) as e:
        k.run(bell(), backend="cuda", precision=precision)
    # The engine's error is a GpuError (Unsupported): Python shows its display text.
    assert str(e.value).startswith(message)
    if precision == "f64":
        assert str(e.value) == message


# ---------------------------------------------------------------- failures of the native side

@pytest.mark.parametrize("n", [0, 64, 2**64 - 1])
def test_impossible_register_is_an_aborted_native_call(n):
    with pytest.raises(BaseException) as e:
        k.run(k.Circuit(n), shots=1)
    exc_type = e.type
    assert issubclass(exc_type, BaseException) and not issubclass(exc_type, Exception)
    assert exc_type.__name__ not in vars(k)
    assert str(e.value)
    # the interpreter keeps working
    assert sum(k.run(bell(), shots=5).counts().values()) == 5


def test_abort_type_is_one_type():
    types = set()
    for n in (0, 64):
        try:
            k.run(k.Circuit(n))
        except BaseException as e:  # noqa: B036
            types.add(type(e))
    assert len(types) == 1


@pytest.mark.oversized_allocation
@pytest.mark.parametrize("n, precision", [(40, "f64"), (40, "f32"), (48, "f64"), (63, "f64")])
def test_register_too_large_to_allocate_is_memory_error(n, precision):
    with pytest.raises(MemoryError):
        k.run(k.Circuit(n), shots=1, precision=precision)
    assert sum(k.run(bell(), shots=5).counts().values()) == 5


# ---------------------------------------------------------------- seeds, copies, the lock

def uniform(n=10):
    c = k.Circuit(n)
    for q in range(n):
        c.h(q)
    c.measure_all()
    return c


def test_seeded_counts_are_reproducible():
    c = uniform()
    a = k.run(c, shots=2000, seed=42).counts()
    b = k.run(c, shots=2000, seed=42).counts()
    assert a == b
    assert k.run(c, shots=2000, seed=43).counts() != a


def test_unseeded_runs_differ():
    c = uniform()
    a = k.run(c, shots=2000).counts()
    b = k.run(c, shots=2000).counts()
    assert a != b


def test_bell_counts_only_correlated_keys():
    counts = k.run(bell(), shots=1000, seed=7).counts()
    assert set(counts) <= {"00", "11"} and sum(counts.values()) == 1000
    assert min(counts.values()) > 350


def test_run_reads_a_copy():
    c = bell()
    r = k.run(c, shots=0)
    c.x(0)
    c.global_phase = 1.0
    assert abs(r.statevector()[0]) == pytest.approx(2**-0.5)


def test_borrow_held_until_the_copy():
    class Mutating:
        def __init__(self, circuit):
            self.circuit = circuit

        def __index__(self):
            self.circuit.x(0)
            return 1

    c = bell()
    with pytest.raises(RuntimeError, match="borrowed"):
        k.run(c, shots=Mutating(c))
    assert len(c.instructions()) == 3


def test_two_runs_on_one_circuit_in_parallel():
    c = uniform(12)
    out = [None, None]

    def work(i):
        out[i] = k.run(c, shots=500, seed=9).counts()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out[0] == out[1] and sum(out[0].values()) == 500


def long_circuit(n=20, layers=24):
    c = k.Circuit(n)
    for layer in range(layers):
        for q in range(n):
            c.rx(0.1 * (layer + 1), q)
        for q in range(layer % 2, n - 1, 2):
            c.cx(q, q + 1)
    return c


def test_interpreter_lock_is_released_during_a_run():
    # The main thread counts steps of Python work taken while the worker is inside run(). If run
    # held the lock, the main thread could not execute any bytecode until run returned.
    c = long_circuit()
    started = threading.Event()
    finished = threading.Event()

    def worker():
        started.set()
        k.run(c, shots=0)
        finished.set()

    t = threading.Thread(target=worker)
    t.start()
    started.wait()
    steps_during_run = 0
    while not finished.is_set():
        time.sleep(0.001)
        if not finished.is_set():
            steps_during_run += 1
    t.join()
    assert steps_during_run >= 5
