"""Objects that exist before their value does: `Cls.__new__(Cls)`, a pickle stream that creates an
instance without filling it, and an instance whose `__setstate__` failed. Every method, property and
argument position of the four classes refuses such an object with TypeError until a constructor or
`__setstate__` has run; a filled object ignores a second `__init__` or `__setstate__`.

The table runs in a child process, one class per process, printing each case before it runs it, so
a crash is reported with the case that caused it instead of ending the test session."""

import json
import pickle
import subprocess
import sys
import textwrap

import pytest

import orvek_sim.kelvo_python as k

UNINITIALISED = "객체가 초기화되지 않았습니다"
CLASSES = ["Circuit", "SimulationResult", "NoiseChannel", "NoiseChannel2"]

# The child: builds the empty object in each of the three ways, then calls every public method,
# property, copy and pickle route on it, and passes it as the argument of every function and method
# that takes one. Each case prints {"case", "outcome", "message"} as one JSON line.
CHILD = textwrap.dedent(
    r"""
    import copy, inspect, json, pickle, sys
    import orvek_sim.kelvo_python as k

    cls_name, how = sys.argv[1], sys.argv[2]
    cls = getattr(k, cls_name)

    def empty():
        if how == "new":
            return cls.__new__(cls)
        if how == "pickle":
            # PROTO 2, GLOBAL, EMPTY_TUPLE, NEWOBJ, STOP: an instance with no BUILD step.
            return pickle.loads(b"\x80\x02corvek_sim.kelvo_python\n" + cls_name.encode() + b"\n)\x81.")
        if how == "failed_setstate":
            obj = cls.__new__(cls)
            try:
                obj.__setstate__(b"not an encoding")
            except ValueError:
                return obj
            raise AssertionError("__setstate__ accepted junk")
        if how == "subclass":
            sub = type("Sub", (cls,), {})
            return sub.__new__(sub)
        raise AssertionError(how)

    def report(case, fn):
        print(json.dumps({"case": case, "outcome": "running"}), flush=True)
        try:
            value = fn()
            out = {"case": case, "outcome": "returned", "message": repr(value)[:200]}
        except BaseException as e:  # noqa: BLE001 - every outcome is reported
            out = {"case": case, "outcome": type(e).__name__, "message": str(e)[:300]}
        print(json.dumps(out), flush=True)

    def arity(fn):
        # From the text signature, e.g. "(self, lambda, qubit)" (inspect cannot parse `lambda`).
        params = [p.strip() for p in fn.__text_signature__.strip("()").split(",")]
        return len([p for p in params if p and p != "self" and "=" not in p])

    skip = {"__init__", "__setstate__", "__doc__", "__module__", "__new__"}
    for name, member in list(cls.__dict__.items()):
        if name in skip or isinstance(member, staticmethod):
            continue
        if isinstance(member, property):
            report(f"get {name}", lambda: getattr(empty(), name))
            if member.fset is not None:
                report(f"set {name}", lambda: setattr(empty(), name, 0.5))
            continue
        n_args = arity(member)
        report(f"{name}()", lambda: getattr(empty(), name)(*([0] * n_args)))

    report("str", lambda: str(empty()))
    report("copy.copy", lambda: copy.copy(empty()))
    report("copy.deepcopy", lambda: copy.deepcopy(empty()))
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        report(f"pickle.dumps protocol {protocol}", lambda: pickle.dumps(empty(), protocol=protocol))

    # Argument positions.
    if cls_name == "Circuit":
        report("add_if_else(then)", lambda: k.Circuit(1).add_if_else([0], 1, empty()))
        report("add_if_else(else)", lambda: k.Circuit(1).add_if_else([0], 1, k.Circuit(1), empty()))
        report("add_while_loop(body)", lambda: k.Circuit(1).add_while_loop([0], 1, empty(), 2))
        report("add_for_loop(body)", lambda: k.Circuit(1).add_for_loop(2, empty()))
        report("add_switch(case)", lambda: k.Circuit(1).add_switch([0], [(0, empty())]))
        extra = {"bitstring": "0", "bitstrings": ["0"], "terms": [([3], 1.0, 0.0)], "path": [],
                 "sliced_indices": [], "n_workers": 1, "worker_id": 0}
        for fname in sorted(dir(k)):
            f = getattr(k, fname)
            if isinstance(f, type) or not callable(f):
                continue
            params = inspect.signature(f).parameters
            if "circuit" not in params:
                continue
            kwargs = {p: extra[p] for p, v in params.items() if p != "circuit" and v.default is inspect.Parameter.empty}
            report(f"{fname}(circuit)", lambda: f(empty(), **kwargs))
    elif cls_name == "NoiseChannel":
        report("add_noise(channel)", lambda: k.Circuit(1).add_noise(empty(), 0))
    elif cls_name == "NoiseChannel2":
        report("add_noise_2q(channel)", lambda: k.Circuit(2).add_noise_2q(empty(), 0, 1))
    print(json.dumps({"case": "end", "outcome": "end"}), flush=True)
    """
)


def run_child(cls_name, how):
    proc = subprocess.run([sys.executable, "-c", CHILD, cls_name, how], capture_output=True, text=True, timeout=300)
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    return proc, lines


@pytest.mark.parametrize("how", ["new", "pickle", "failed_setstate", "subclass"])
@pytest.mark.parametrize("cls_name", CLASSES)
def test_every_use_of_an_unfilled_object_is_a_type_error(cls_name, how):
    proc, lines = run_child(cls_name, how)
    last = lines[-1] if lines else None
    assert proc.returncode == 0, f"child died with {proc.returncode} during {last}; stderr: {proc.stderr[-2000:]}"
    assert last == {"case": "end", "outcome": "end"}, proc.stderr[-2000:]
    results = [line for line in lines if line["outcome"] not in ("running", "end")]
    assert len(results) >= 8
    wrong = [r for r in results if r["outcome"] != "TypeError" or UNINITIALISED not in r["message"]]
    assert not wrong, wrong


# ------------------------------------------------------------------ filling, and filling twice


def filled_objects():
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    return {
        "Circuit": c,
        "SimulationResult": k.run(c, shots=0),
        "NoiseChannel": k.NoiseChannel.bit_flip(0.25),
        "NoiseChannel2": k.NoiseChannel2.custom([[[(1.0 if i == j else 0.0, 0.0) for j in range(4)] for i in range(4)]]),
    }


@pytest.mark.parametrize("cls_name", CLASSES)
def test_setstate_fills_an_empty_object_and_is_ignored_on_a_filled_one(cls_name):
    objects = filled_objects()
    original = objects[cls_name]
    cls = type(original)
    state = original.__getstate__()

    empty = cls.__new__(cls)
    assert empty.__setstate__(state) is None
    assert empty.__getstate__() == state
    assert repr(empty) == repr(original)

    # A filled object keeps its value: the second fill is ignored, with junk or with another state.
    other = {"Circuit": k.Circuit(5), "SimulationResult": k.run(k.Circuit(3), shots=0),
             "NoiseChannel": k.NoiseChannel.depolarizing(0.5), "NoiseChannel2": objects["NoiseChannel2"]}[cls_name]
    empty.__setstate__(other.__getstate__())
    empty.__setstate__(b"junk")
    assert empty.__getstate__() == state
    assert pickle.loads(pickle.dumps(empty)).__getstate__() == state


def test_second_init_leaves_the_circuit_unchanged():
    c = k.Circuit(2)
    c.h(1)
    c.__init__(7)
    assert c.num_qubits() == 2
    assert c.instructions() == [("h", [1], [])]
    # And a first __init__ on an empty object fills it.
    e = k.Circuit.__new__(k.Circuit)
    e.__init__(3)
    assert e.num_qubits() == 3
    e.__init__(4)
    assert e.num_qubits() == 3


def test_empty_circuit_passed_to_run_leaves_the_process_usable():
    with pytest.raises(TypeError, match=UNINITIALISED):
        k.run(k.Circuit.__new__(k.Circuit), shots=1)
    c = k.Circuit(1)
    c.x(0)
    c.measure_all()
    assert k.run(c, shots=3, seed=1).counts() == {"1": 3}
