"""Long computations: the circuit is free while they run, Ctrl-C stops them, and tensor-network
bit lists read the same at every entry point."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from orvek_sim import kelvo_python as k
from sample_circuits import ghz

PYTHON_DIR = str(Path(k.__file__).resolve().parent.parent)


# ---------------------------------------------------------------------------------------------
# The circuit is borrowed only while the call copies it
# ---------------------------------------------------------------------------------------------

def _sv_circuit():
    # H on every qubit, then pairs of CX that cancel: the uniform superposition, ~0.5 s of gates.
    n = 18
    c = k.Circuit(n)
    for q in range(n):
        c.h(q)
    for _ in range(60):
        for q in range(n - 1):
            c.cx(q, q + 1)
            c.cx(q, q + 1)
    return c


def _check_sv(result):
    state = np.asarray(result.statevector())
    np.testing.assert_allclose(state, np.full(2**18, 2**-9), atol=1e-9)


def _ct_circuit():
    # H, then T^8 = I three times over, then H: amplitude <0|...|0> = 1 with T-count 24.
    c = k.Circuit(3)
    c.h(0)
    for _ in range(24):
        c.t(0)
    c.h(0)
    return c


def _tn_circuit():
    c = ghz(10)
    return c


def _stab_circuit():
    return ghz(40)


BORROW_CASES = {
    "run": (_sv_circuit, lambda c: k.run(c, shots=0, seed=1), _check_sv),
    "clifford_t_amplitude": (
        _ct_circuit,
        lambda c: k.clifford_t_amplitude(c, [0, 0, 0], low_rank=True),
        lambda r: np.testing.assert_allclose(r, (1.0, 0.0), atol=1e-9),
    ),
    "stabilizer_counts": (
        _stab_circuit,
        lambda c: k.stabilizer_counts(c, shots=3_000_000, seed=5),
        lambda r: (set(r) <= {"0" * 40, "1" * 40}) or pytest.fail(f"keys {sorted(r)[:4]}"),
    ),
    "tensornet_amplitude": (
        _tn_circuit,
        lambda c: k.tensornet_amplitude(c, [1] * 10, optimizer="sa", iters=4000, restarts=2, seed=1),
        lambda r: np.testing.assert_allclose(r, (2**-0.5, 0.0), atol=1e-9),
    ),
}


@pytest.mark.parametrize("name", sorted(BORROW_CASES))
def test_circuit_can_change_while_a_call_computes(name):
    make, call, check = BORROW_CASES[name]
    c = make()
    out = {}

    def worker():
        try:
            out["result"] = call(c)
        except BaseException as e:  # noqa: BLE001 - reported below
            out["error"] = e

    t = threading.Thread(target=worker)
    t.start()
    changes, errors = 0, []
    while t.is_alive():
        try:
            c.x(0)  # would change every result above if the call saw it
            changes += 1
        except RuntimeError as e:
            errors.append(str(e))
        time.sleep(0.002)
    t.join()
    assert "error" not in out, out.get("error")
    assert errors == [], errors[:3]
    assert changes > 0
    check(out["result"])


def test_a_writer_gets_in_between_many_readers():
    c = ghz(14)
    for _ in range(20):
        c.rz(0.1, 3)
    stop = threading.Event()
    reader_errors = []

    def reader():
        while not stop.is_set():
            try:
                k.run(c, shots=10, seed=1)
            except RuntimeError as e:
                reader_errors.append(str(e))

    readers = [threading.Thread(target=reader) for _ in range(12)]
    for t in readers:
        t.start()
    refused = 0
    try:
        for _ in range(300):
            try:
                c.rz(0.0, 0)
            except RuntimeError:
                refused += 1
            time.sleep(0.001)
    finally:
        stop.set()
        for t in readers:
            t.join()
    assert refused == 0
    assert reader_errors == []


# ---------------------------------------------------------------------------------------------
# Bit lists of the tensor-network functions
# ---------------------------------------------------------------------------------------------

def _plan(c):
    return k.tensornet_plan_with_path(c, optimizer="greedy", max_width=27.0)


BIT_CASES = {
    "tensornet_amplitude": lambda c, bits: k.tensornet_amplitude(c, bits, optimizer="greedy"),
    "tensornet_amplitude sliced": lambda c, bits: k.tensornet_amplitude(c, bits, optimizer="greedy",
                                                                      max_width=1.0),
    "tensornet_amplitude_worker": lambda c, bits: k.tensornet_amplitude_worker(c, bits, 1, 0, optimizer="greedy"),
    "tensornet_amplitude_worker_with_plan": lambda c, bits: k.tensornet_amplitude_worker_with_plan(
        c, bits, _plan(c)["path"], _plan(c)["sliced_indices"], 1, 0),
    "tensornet_amplitude_batch": lambda c, bits: k.tensornet_amplitude_batch(c, [[0, 0, 0], bits],
                                                                            optimizer="greedy")[1],
}


@pytest.mark.parametrize("name", sorted(BIT_CASES))
@pytest.mark.parametrize("bits", [[2, 3, 4], [1, 7, 1], [2**64 - 1, 1, 5]])
def test_tensornet_nonzero_bits_count_as_one_everywhere(name, bits):
    # 0 means 0 and any other value 1 at every entry point: <111|GHZ> = 1/sqrt(2).
    c = ghz(3)
    np.testing.assert_allclose(BIT_CASES[name](c, bits), (2**-0.5, 0.0), atol=1e-12)
    np.testing.assert_allclose(BIT_CASES[name](c, [0, 0, 0]), (2**-0.5, 0.0), atol=1e-12)


# ---------------------------------------------------------------------------------------------
# Ctrl-C
# ---------------------------------------------------------------------------------------------

# Each builds `c` and a call that would run for minutes; the child prints "ready" just before it.
LONG_CALLS = {
    "run statevector": """
        c = k.Circuit(20)
        for r in range(5000):
            for q in range(19):
                c.h(q); c.cx(q, q + 1)
        call = lambda: k.run(c, shots=0, seed=1)
    """,
    "run trajectories": """
        c = k.Circuit(12)
        for q in range(12):
            c.h(q)
            c.add_noise(k.NoiseChannel.depolarizing(0.01), q)
        c.measure_all()
        call = lambda: k.run(c, shots=10**9, seed=1)
    """,
    "run mps": """
        c = k.Circuit(40)
        for r in range(400):
            for q in range(40):
                c.h(q); c.t(q)
            for q in range(r % 2, 39, 2):
                c.cx(q, q + 1)
        call = lambda: k.run(c, shots=0, seed=1, backend="mps", max_bond_dim=256)
    """,
    "tensornet_amplitude": """
        c = k.Circuit(14)
        for r in range(30):
            for q in range(14):
                c.h(q); c.t(q)
            for q in range(r % 2, 13, 2):
                c.cx(q, q + 1)
        call = lambda: k.tensornet_amplitude(c, [0] * 14, optimizer="sa", iters=10**9, restarts=1)
    """,
    "clifford_t_amplitude": """
        c = k.Circuit(8)
        for q in range(8):
            c.h(q)
        for i in range(30):
            c.t(i % 8); c.cx(i % 8, (i + 1) % 8); c.h(i % 8)
        call = lambda: k.clifford_t_amplitude(c, [0] * 8)
    """,
    "stabilizer_counts": """
        c = k.Circuit(30)
        c.h(0)
        for q in range(29):
            c.cx(q, q + 1)
        call = lambda: k.stabilizer_counts(c, shots=10**12, seed=1)
    """,
    "camps_expectation": """
        c = k.Circuit(40)
        for r in range(300):
            for q in range(40):
                c.h(q); c.rz(0.1 + q * 0.01, q)
            for q in range(r % 2, 39, 2):
                c.cx(q, q + 1)
        call = lambda: k.camps_expectation(c, [([3] + [0] * 39, 1.0, 0.0)], max_bond_dim=256)
    """,
}

CHILD = """
import time
from orvek_sim import kelvo_python as k
{setup}
print("ready", flush=True)
try:
    call()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
c.h(0)  # the circuit is free and usable
small = k.Circuit(2); small.h(0); small.cx(0, 1); small.measure_all()
print("after", sorted(k.run(small, shots=100, seed=3).counts()), flush=True)
"""


@pytest.fixture(scope="module")
def interrupted_children():
    """Starts every long call in its own process, sends SIGINT to each 0.5 s after all are
    ready and collects what each printed (all at once, to keep the test short)."""
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR + os.pathsep + os.environ.get("PYTHONPATH", ""))
    procs = {}
    for name, setup in LONG_CALLS.items():
        script = CHILD.format(setup=textwrap.dedent(setup))
        procs[name] = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, env=env)
    out = {}
    try:
        ready = {}
        for name, p in procs.items():
            first = p.stdout.readline()
            ready[name] = first.strip() == "ready"
            if not ready[name]:
                p.kill()
                out[name] = {"stdout": first, "stderr": p.stderr.read(), "sent": 0.0, "code": None}
        time.sleep(0.5)
        sent = {}
        for name, p in procs.items():
            if ready[name]:
                sent[name] = time.monotonic()
                p.send_signal(signal.SIGINT)
        for name, p in procs.items():
            if not ready[name]:
                continue
            try:
                rest, err = p.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                rest, err = p.communicate()
                err += "\n(still running 30 s after SIGINT)"
            out[name] = {"stdout": rest, "stderr": err, "sent": sent[name], "code": p.returncode}
    finally:
        for p in procs.values():
            if p.poll() is None:
                p.kill()
                p.wait()
    return out


@pytest.mark.parametrize("name", list(LONG_CALLS))
def test_ctrl_c_stops_a_long_call(interrupted_children, name):
    r = interrupted_children[name]
    lines = r["stdout"].splitlines()
    assert lines and lines[0].startswith("interrupted"), (r["stdout"], r["stderr"])
    latency = float(lines[0].split()[1]) - r["sent"]
    # Checks run every 50 ms; a second leaves room for a loaded machine.
    assert latency < 2.0, latency
    assert lines[1] == "after ['00', '11']", (r["stdout"], r["stderr"])
    assert r["code"] == 0
