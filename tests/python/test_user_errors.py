"""Failures caused by the user's input reach the user as ordinary exceptions with a hint (the
Qiskit backend, the command line, the Dask functions), and the small package conveniences:
__version__, --version, --top, usage errors, draw() of a Qiskit circuit, the plan check of
distributed.tensornet_amplitude."""

import json
import pathlib
import re
import threading

import numpy as np
import pytest

import orvek_sim
import orvek_sim.kelvo_python as k
from orvek_sim.cli import main
from orvek_sim.errors import state_size_text, translate, user_errors

ROOT = pathlib.Path(__file__).resolve().parents[2]
BELL = ROOT / "examples" / "bell.qasm"


def cli(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


# ---------------------------------------------------------------- sizes and hints


@pytest.mark.parametrize(
    "n, method, precision, text",
    [
        (40, "statevector", "f64", "40 qubits need 16 TiB as a dense state vector"),  # 2^40 * 16 B
        (40, "statevector", "f32", "40 qubits need 8 TiB as a dense state vector"),
        (1, "statevector", "f64", "1 qubits need 32 B as a dense state vector"),
        (64, "statevector", "f64", "64 qubits need 256 EiB as a dense state vector"),  # 2^68 B
        (20, "density_matrix", "f64", "20 qubits need 16 TiB as a density matrix"),  # 4^20 * 16 B
        (100, "density_matrix", "f64", "100 qubits need 2^204 bytes as a density matrix"),
        (40, "mps", "f64", None),
    ],
)
def test_state_sizes(n, method, precision, text):
    assert state_size_text(n, method, precision) == text


@pytest.mark.parametrize(
    "n, backend, kind, hint",
    [
        (64, "statevector", MemoryError, "(64 qubits need 256 EiB as a dense state vector; try method='mps' or 'stabilizer')"),
        (32, "density_matrix", MemoryError, "(32 qubits need 256 EiB as a density matrix; try method='statevector'"),
        (0, "statevector", ValueError, "(the circuit has no qubits; give it at least one)"),
    ],
)
def test_engine_aborts_become_ordinary_exceptions_with_a_hint(n, backend, kind, hint):
    with pytest.raises(BaseException) as raw:
        k.run(k.Circuit(n), backend=backend)
    assert not isinstance(raw.value, Exception)  # the engine's own abort passes `except Exception`
    with pytest.raises(kind) as caught:
        with user_errors(n, backend, "f64"):
            k.run(k.Circuit(n), backend=backend)
    lines = str(caught.value).splitlines()
    assert lines[0] == str(raw.value)  # the original text first
    assert lines[1].startswith(hint)
    assert type(caught.value.__cause__).__name__ == "NativeAbort"


def test_translate_leaves_other_exceptions_alone():
    assert translate(ValueError("x")) is None
    assert translate(KeyboardInterrupt()) is None
    # An allocation failure gets the size hint of the method.
    out = translate(MemoryError("bad_alloc"), num_qubits=40, method="statevector", precision="f64")
    assert isinstance(out, MemoryError) and "40 qubits need 16 TiB" in str(out)


# ---------------------------------------------------------------- Qiskit backend

qiskit = pytest.importorskip("qiskit")


@pytest.mark.parametrize(
    "n, method, kind, hint",
    [
        (0, "statevector", ValueError, "the circuit has no qubits"),
        (64, "statevector", MemoryError, "64 qubits need 256 EiB as a dense state vector; try method='mps'"),
        (32, "density_matrix", MemoryError, "32 qubits need 256 EiB as a density matrix"),
    ],
)
def test_qiskit_backend_raises_catchable_errors(n, method, kind, hint):
    from qiskit import QuantumCircuit

    from orvek_sim.qiskit import OrvekBackend

    qc = QuantumCircuit(n)
    if n:
        qc.h(0)
    try:
        OrvekBackend().run(qc, shots=1, seed_simulator=1, method=method).result()
    except Exception as e:  # noqa: BLE001 - the point: an ordinary except clause catches it
        assert isinstance(e, kind) and hint in str(e)
    else:
        pytest.fail("no error")


def test_draw_accepts_a_qiskit_circuit():
    from qiskit import QuantumCircuit

    from orvek_sim.qiskit import circuit_from_qiskit

    qc = QuantumCircuit(3, 1)
    qc.h(0)
    qc.cx(0, 2)
    qc.measure(2, 0)
    assert orvek_sim.draw(qc, width=0) == orvek_sim.draw(circuit_from_qiskit(qc), width=0)
    empty = orvek_sim.draw(QuantumCircuit(2), width=0)
    assert empty.splitlines()[0].startswith("q0:") and empty.splitlines()[-1].startswith("q1:")
    with pytest.raises(TypeError, match="Circuit or a qiskit QuantumCircuit, not int"):
        orvek_sim.draw(2)


# ---------------------------------------------------------------- version and command line


def test_version_matches_the_project():
    text = (ROOT / "pyproject.toml").read_text()
    expected = re.search(r'^version\s*=\s*"([^"]+)"', text, re.M).group(1)
    assert orvek_sim.__version__ == expected


def test_cli_version(capsys):
    code, out, _ = cli(capsys, "--version")
    assert code == 0 and out.strip() == f"orvek-sim {orvek_sim.__version__}"


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--backend", "nope"], '(입력: "nope")'),
        (["--precision", "f16"], '(입력: "f16")'),
        (["--shots", "-1"], "--shots must be 0 or more"),
        (["--seed", str(2**64)], "--seed must be between 0 and 2^64-1"),
        (["--top", "0"], "--top: must be 1 or more"),
    ],
)
def test_wrong_option_values_exit_2(capsys, argv, message):
    code, out, err = cli(capsys, "run", BELL, *argv)
    assert code == 2 and out == "" and message in err and "Traceback" not in err


@pytest.mark.parametrize(
    "backend, hint",
    [
        ("statevector", "(64 qubits need 256 EiB as a dense state vector; try --backend mps or --backend stabilizer)"),
        ("density", "(64 qubits need 2^132 bytes as a density matrix; try --backend mps or --backend stabilizer)"),
    ],
)
def test_cli_reports_a_too_large_register_with_a_hint(capsys, tmp_path, backend, hint):
    path = tmp_path / "wide.qasm"
    path.write_text("OPENQASM 2.0;\nqreg q[64];\ncreg c[1];\nh q[0];\nmeasure q[0] -> c[0];\n")
    code, out, err = cli(capsys, "run", path, "--backend", backend)
    assert code == 1 and out == ""
    assert "internal error" not in err and "NativeAbort" not in err
    assert err.startswith(f"orvek-sim: error: {path}: out of memory: qubit 수 64 는 ")
    assert hint in err


def _uniform_circuit_file(tmp_path):
    path = tmp_path / "uniform.qasm"
    path.write_text('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[5];\ncreg c[5];\nh q;\nmeasure q -> c;\n')
    return path


def test_top_shows_the_most_frequent_outcomes(capsys, tmp_path):
    path = _uniform_circuit_file(tmp_path)
    seed, shots = 11, 400
    full = k.run(k.Circuit.from_qasm(path.read_text()), shots=shots, seed=seed).counts()
    ranked = sorted(full.items(), key=lambda kv: (-kv[1], kv[0]))
    code, out, _ = cli(capsys, "run", path, "--shots", shots, "--seed", seed, "--top", 4, "--backend", "statevector")
    assert code == 0
    lines = out.splitlines()
    header = lines.index(next(line for line in lines if line.startswith("outcome")))
    rows = [line.split() for line in lines[header + 1 : header + 5]]
    assert [(r[0], int(r[1])) for r in rows] == ranked[:4]
    # probabilities are of all shots, not of the shown ones
    assert [float(r[2]) for r in rows] == pytest.approx([n / shots for _, n in ranked[:4]], abs=5e-5)
    rest = ranked[4:]
    assert lines[header + 5] == f"... {len(rest)} more outcomes ({sum(n for _, n in rest)} shots) not shown (--top 4)"

    code, out, _ = cli(capsys, "run", path, "--shots", shots, "--seed", seed, "--top", 4, "--json",
                       "--backend", "statevector")
    payload = json.loads(out)
    assert list(payload["counts"].items()) == ranked[:4]
    assert payload["omitted_outcomes"] == len(rest)
    assert payload["omitted_shots"] + sum(payload["counts"].values()) == shots


# ---------------------------------------------------------------- Dask

distributed = pytest.importorskip("dask.distributed")


@pytest.fixture(scope="module")
def client():
    # One threaded worker: the engine's abort in a task used to end the worker's thread.
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as c:
            yield c


def _returns(function, limit=120.0):
    """function()'s exception (or None), or fails if it has not returned after `limit` seconds (a
    guard against the hang, not a timing measurement)."""
    box = {}

    def target():
        try:
            function()
            box["error"] = None
        except BaseException as e:  # noqa: BLE001
            box["error"] = e

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(limit)
    assert not thread.is_alive(), "the call did not return"
    return box["error"]


def test_run_batch_reports_an_aborted_circuit_by_index(client):
    from orvek_sim.distributed import run_batch

    good = k.Circuit(1)
    good.x(0)
    good.measure(0, 0)
    error = _returns(lambda: run_batch([good, k.Circuit(0)], client=client, shots=5))
    assert isinstance(error, ValueError)
    assert str(error).splitlines() == [
        "qubit 수는 1 이상이어야 합니다",
        "(the circuit has no qubits; give it at least one)",
        "(in run_batch, circuits[1])",
    ]
    # the worker is still alive and serves the next call
    assert run_batch([good], client=client, shots=5, seed=1)[0].counts() == {"1": 5}


def test_run_shots_reports_the_chunk(client):
    from orvek_sim.distributed import run_shots

    error = _returns(lambda: run_shots(k.Circuit(64), 4, 7, 2, client=client))
    assert isinstance(error, MemoryError)
    lines = str(error).splitlines()
    assert lines[0] == "qubit 수 64 는 statevector 로 표현 불가 (usize 한계)"
    assert lines[1] == "(64 qubits need 256 EiB as a dense state vector; try backend='mps' or 'stabilizer')"
    assert re.fullmatch(r"\(in run_shots, chunk 0 with seed \d+\)", lines[2])


def test_tensornet_amplitude_refuses_the_cost_tuple_and_takes_the_plan_dict(client):
    from orvek_sim.distributed import tensornet_amplitude, tensornet_plan

    c = k.Circuit(3)
    c.h(0)
    c.cx(0, 1)
    c.cx(1, 2)
    with pytest.raises(TypeError, match=r"plan is a tuple.*orvek_sim\.distributed\.tensornet_plan"):
        tensornet_amplitude(c, [1, 1, 1], client=client, plan=k.tensornet_plan(c, seed=1))
    with pytest.raises(TypeError, match="plan must be the dict"):
        tensornet_amplitude(c, [1, 1, 1], client=client, plan={"path": []})
    re_, im = tensornet_amplitude(c, [1, 1, 1], client=client, plan=tensornet_plan(c, seed=1))
    assert (re_, im) == pytest.approx((1 / np.sqrt(2), 0.0), abs=1e-12)
