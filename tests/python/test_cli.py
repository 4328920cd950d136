"""The orvek-sim command line: counts tables and JSON for the example files (against the engine
run with the same seed and against Qiskit's reading of the same file), amplitudes, drawings,
and clean failures (message, line and column, exit status, never a traceback)."""

import io
import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import orvek_sim
import orvek_sim.kelvo_python as k
from orvek_sim.cli import BAR_WIDTH, main

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
BELL = EXAMPLES / "bell.qasm"


def cli(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def engine_counts(path, shots, seed, backend="auto", **kw):
    """The counts of the method the command line runs (by default the one chosen for the file)."""
    c = k.Circuit.from_qasm(pathlib.Path(path).read_text())
    if backend == "auto":
        backend = orvek_sim.choose_method(c, shots=shots).method
    if backend == "stabilizer":
        from orvek_sim._stabilizer import stabilizer_cbit_counts

        return stabilizer_cbit_counts(c, shots, seed)
    return k.run(c, shots=shots, seed=seed, backend=backend, **kw).counts()


def table_rows(out):
    """{outcome: (count, probability, bar length)} from the counts table."""
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("outcome"))
    rows = {}
    for line in lines[start + 1 :]:
        if not line.strip():
            break
        parts = line.split()
        bar = parts[3] if len(parts) > 3 else ""
        rows[parts[0]] = (int(parts[1]), float(parts[2]), len(bar))
    return rows


# ---------------------------------------------------------------- entry points


@pytest.mark.parametrize(
    "launcher",
    [
        # the script installed beside this interpreter (not another one found on PATH)
        pytest.param([str(pathlib.Path(sys.executable).parent / "orvek-sim")], id="script"),
        pytest.param([sys.executable, "-m", "orvek_sim"], id="module"),
    ],
)
def test_console_script_and_module_print_the_counts(launcher, tmp_path):
    proc = subprocess.run(launcher + ["run", str(BELL), "--shots", "1000", "--seed", "1"],
                          capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert proc.returncode == 0, proc.stderr
    rows = table_rows(proc.stdout)
    assert {key: n for key, (n, _, _) in rows.items()} == engine_counts(BELL, 1000, 1)
    assert set(rows) == {"00", "11"}
    assert proc.stderr == ""


# ---------------------------------------------------------------- run


@pytest.mark.parametrize("example", sorted(p.name for p in EXAMPLES.glob("*.qasm")))
def test_every_example_runs_and_reports_the_engine_counts(capsys, example):
    code, out, err = cli(capsys, "run", EXAMPLES / example, "--shots", 500, "--seed", 4)
    assert code == 0, err
    rows = table_rows(out)
    expected = engine_counts(EXAMPLES / example, 500, 4)
    assert {key: n for key, (n, _, _) in rows.items()} == expected
    # sorted by outcome; probabilities and bars follow the counts
    assert list(rows) == sorted(rows)
    top = max(expected.values())
    for key, (n, p, bar) in rows.items():
        assert p == pytest.approx(n / 500, abs=5e-5)
        assert bar == round(BAR_WIDTH * n / top)


def test_header_names_the_run(capsys):
    code, out, _ = cli(capsys, "run", BELL, "--shots", 1, "--seed", 9, "--backend", "density", "--precision", "f32")
    assert code == 0
    assert out.splitlines()[:2] == [
        f"{BELL}: 2 qubits, 2 classical bits, 4 instructions",
        "backend density_matrix (f32), 1 shot, seed 9",
    ]


def test_json_output(capsys):
    code, out, _ = cli(capsys, "run", EXAMPLES / "ghz.qasm", "--shots", 300, "--seed", 2, "--json")
    assert code == 0
    data = json.loads(out)
    assert data == {
        "file": str(EXAMPLES / "ghz.qasm"),
        "num_qubits": 5,
        "num_cbits": 5,
        "shots": 300,
        "seed": 2,
        "backend": "stabilizer",
        "precision": None,
        "counts": engine_counts(EXAMPLES / "ghz.qasm", 300, 2),
        "backend_choice": "a Clifford circuit on 5 qubits: the stabilizer tableau samples it in polynomial time",
    }
    assert list(data["counts"]) == sorted(data["counts"])


QASM2_ROTATIONS = """OPENQASM 2.0;
include "qelib1.inc";
qreg q[3];
creg c[3];
u3(0.3, 1.1, -0.4) q[0];
ry(2.2) q[1];
cx q[0], q[2];
crz(0.9) q[2], q[1];
h q[2];
measure q -> c;
"""


def test_statevector_matches_qiskit_reading_of_the_same_file(capsys, tmp_path):
    qiskit = pytest.importorskip("qiskit")
    from qiskit.quantum_info import Statevector

    path = tmp_path / "rotations.qasm"
    path.write_text(QASM2_ROTATIONS)
    ref_qc = qiskit.qasm2.loads(QASM2_ROTATIONS)
    ref_qc.remove_final_measurements()
    ref = Statevector(ref_qc).data
    code, out, _ = cli(capsys, "run", path, "--shots", 10, "--seed", 1, "--json", "--statevector")
    assert code == 0
    amps = np.array([complex(re, im) for re, im in json.loads(out)["statevector"]])
    np.testing.assert_allclose(amps, ref, atol=1e-12)


def test_statevector_text_lists_non_zero_amplitudes_qubit_0_rightmost(capsys):
    code, out, _ = cli(capsys, "run", EXAMPLES / "ghz.qasm", "--shots", 10, "--seed", 1, "--statevector")
    assert code == 0
    lines = [line for line in out.splitlines() if line.startswith("|")]
    assert lines == ["|00000>  +0.707107+0.000000j  p=0.500000", "|11111>  +0.707107+0.000000j  p=0.500000"]


def test_statevector_of_a_dynamic_circuit_says_which_state_it_is(capsys):
    code, out, _ = cli(capsys, "run", EXAMPLES / "teleport.qasm", "--shots", 3, "--seed", 1, "--statevector")
    assert code == 0
    assert "end of the last shot" in out


def test_draw_option_prints_the_drawing_first(capsys):
    code, out, _ = cli(capsys, "run", BELL, "--shots", 5, "--seed", 1, "--draw", "--width", 0)
    assert code == 0
    drawing = orvek_sim.draw(k.Circuit.from_qasm(BELL.read_text()), width=0)
    assert out.startswith(drawing + "\n\n")


def test_draw_command(capsys):
    code, out, _ = cli(capsys, "draw", EXAMPLES / "teleport.qasm", "--width", 0, "--ascii")
    assert code == 0
    assert out == orvek_sim.draw(k.Circuit.from_qasm((EXAMPLES / "teleport.qasm").read_text()), width=0, ascii=True) + "\n"


def test_standard_input(capsys, monkeypatch):
    import io

    monkeypatch.setattr(sys, "stdin", io.StringIO(BELL.read_text()))
    code, out, _ = cli(capsys, "run", "-", "--shots", 20, "--seed", 3)
    assert code == 0
    assert out.startswith("<stdin>: 2 qubits")
    assert {key: n for key, (n, _, _) in table_rows(out).items()} == engine_counts(BELL, 20, 3)


def test_circuit_without_measurements(capsys, tmp_path):
    text = "\n".join(line for line in (EXAMPLES / "ghz.qasm").read_text().splitlines() if "measure" not in line)
    path = tmp_path / "unmeasured.qasm"
    path.write_text(text)
    code, out, _ = cli(capsys, "run", path, "--shots", 10)
    assert code == 0
    assert "no measurements" in out


# ---------------------------------------------------------------- failures


BROKEN = {
    "parse": ('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\nh q[0];\ncx q[0] q[1];\n',
              "qasm parse error at line 5:9", ["    5 | cx q[0] q[1];", "      |         ^"]),
    "unknown-gate": ("OPENQASM 2.0;\nqreg q[1];\n  foo q[0];\n", "qasm unknown gate 'foo' at line 3:3",
                     ["    3 |   foo q[0];", "      |   ^"]),
    "range": ("OPENQASM 2.0;\nqreg q[1];\nU(0,0,0) q[5];\n", "out of range", []),
    "no-qubits": ("", "declares no qubits", []),
}


@pytest.mark.parametrize("name", sorted(BROKEN))
def test_broken_files_exit_1_with_the_front_end_message(tmp_path, name):
    text, message, snippet = BROKEN[name]
    path = tmp_path / f"{name}.qasm"
    path.write_text(text)
    proc = subprocess.run([sys.executable, "-m", "orvek_sim", "run", str(path)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 1
    assert proc.stdout == ""
    lines = proc.stderr.splitlines()
    assert lines[0].startswith(f"orvek-sim: error: {path}: ")
    assert message in lines[0]
    assert lines[1:] == snippet
    assert "Traceback" not in proc.stderr


@pytest.mark.parametrize(
    "argv, message",
    [
        (["run", "/no/such/file.qasm"], "no such file"),
        (["run", str(EXAMPLES)], "is a directory"),
        (["run", str(BELL), "--backend", "nope"], '(입력: "nope")'),
        (["run", str(BELL), "--precision", "f16"], '(입력: "f16")'),
        (["run", str(BELL), "--shots", "-1"], "--shots must be 0 or more"),
        (["run", str(BELL), "--seed", "-1"], "--seed must be between 0 and 2^64-1"),
        (["run", str(BELL), "--seed", str(2**64)], "--seed must be between 0 and 2^64-1"),
    ],
)
def test_bad_input_is_one_message_and_status_1_or_2(capsys, argv, message):
    code, out, err = cli(capsys, *argv)
    # a file that cannot be read fails the run (1); an option value that is refused is a wrong
    # command line (2)
    assert code == (2 if len(argv) > 2 else 1)
    assert out == ""
    assert err.startswith("orvek-sim: error: ") and message in err
    assert "Traceback" not in err


def test_non_utf8_file(capsys, tmp_path):
    path = tmp_path / "binary.qasm"
    path.write_bytes(b"OPENQASM 2.0;\n\xff\xfe")
    code, _, err = cli(capsys, "run", path)
    assert code == 1 and "not UTF-8" in err


def test_statevector_is_refused_for_large_circuits_before_simulating(capsys, tmp_path):
    path = tmp_path / "wide.qasm"
    path.write_text("OPENQASM 2.0;\nqreg q[13];\nh q[0];\n")
    code, _, err = cli(capsys, "run", path, "--statevector")
    assert code == 1 and "up to 12 qubits; this one has 13" in err


@pytest.mark.parametrize("argv", [[], ["run"], ["frobnicate", "x"], ["run", str(BELL), "--shots", "many"]])
def test_usage_errors_exit_2(capsys, argv):
    code, out, err = cli(capsys, *argv)
    assert code == 2
    assert "usage: orvek-sim" in err


def test_version(capsys):
    code, out, _ = cli(capsys, "--version")
    assert code == 0
    assert out.startswith("orvek-sim ") and out.strip() != "orvek-sim"


def test_without_a_seed_the_drawn_seed_is_printed_and_repeats_the_run(capsys):
    code, out, _ = cli(capsys, "run", EXAMPLES / "teleport.qasm", "--shots", 300)
    assert code == 0
    header = out.splitlines()[1]
    assert "(drawn; repeat with --seed " in header
    seed = int(header.split("--seed ")[1].rstrip(")"))
    assert {key: n for key, (n, _, _) in table_rows(out).items()} == engine_counts(EXAMPLES / "teleport.qasm", 300, seed)
    code, out, _ = cli(capsys, "run", EXAMPLES / "bell.qasm", "--shots", 5, "--json")
    assert isinstance(json.loads(out)["seed"], int)


def test_zero_shots(capsys):
    code, out, _ = cli(capsys, "run", BELL, "--shots", 0)
    assert code == 0 and "no shots were taken" in out


CLIFFORD_REMAPPED = """OPENQASM 2.0;
include "qelib1.inc";
qreg q[3];
creg c[5];
h q[0];
cx q[0], q[1];
x q[2];
measure q[0] -> c[4];
measure q[2] -> c[0];
"""


def test_stabilizer_backend_keys_by_classical_bits(capsys, tmp_path):
    path = tmp_path / "clifford.qasm"
    path.write_text(CLIFFORD_REMAPPED)
    code, out, _ = cli(capsys, "run", path, "--backend", "stabilizer", "--shots", 2000, "--seed", 5)
    assert code == 0
    assert out.splitlines()[1] == "backend stabilizer, 2000 shots, seed 5"
    rows = table_rows(out)
    # the same keys as every other backend: c[4] <- q[0] (random), c[0] <- q[2] (always 1)
    assert set(rows) == {"00001", "10001"} == set(engine_counts(path, 2000, 5))
    assert abs(rows["10001"][0] - 1000) < 150
    code, out, _ = cli(capsys, "run", path, "--backend", "stabilizer", "--shots", 10, "--json")
    assert json.loads(out)["backend"] == "stabilizer" and json.loads(out)["precision"] is None


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--statevector"], "--statevector needs a state-vector backend"),
        ([], "Clifford"),
    ],
)
def test_stabilizer_backend_errors(capsys, argv, message):
    path = EXAMPLES / ("bell.qasm" if argv else "teleport.qasm")
    code, _, err = cli(capsys, "run", path, "--backend", "stabilizer", *argv)
    assert code == 1 and message in err and "Traceback" not in err


# ---------------------------------------------------------------- progress line


class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("tqdm_installed", [False, True])
def test_progress_line_appears_for_long_runs_on_a_terminal_and_is_erased(monkeypatch, tqdm_installed):
    import time

    from orvek_sim.progress import Progress

    if not tqdm_installed:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # import fails: the plain line
    else:
        pytest.importorskip("tqdm")
    stream = _Terminal()
    with Progress("mps on 40 qubits, 10 shots", stream, delay=0.05, interval=0.02) as progress:
        time.sleep(0.3)
    text = stream.getvalue()
    assert progress.shown and "orvek-sim: mps on 40 qubits, 10 shots" in text
    if not tqdm_installed:
        last = text.rsplit("\r", 2)
        assert last[-1] == "" and last[-2].strip() == ""  # the line is blanked, the cursor back at its start
        assert " s" in text  # elapsed seconds


def test_no_progress_line_for_short_runs_or_other_streams():
    import time

    from orvek_sim.progress import Progress

    for stream, enabled, seconds in ((_Terminal(), None, 0.0), (io.StringIO(), None, 0.3), (_Terminal(), False, 0.3)):
        with Progress("statevector", stream, enabled=enabled, delay=0.1, interval=0.02) as progress:
            time.sleep(seconds)
        assert stream.getvalue() == "" and not progress.shown


def test_progress_option_reaches_the_run(capsys, monkeypatch):
    seen = []
    import orvek_sim.cli as cli_module

    real = cli_module.Progress

    def spy(label, stream, enabled=None, **kw):
        seen.append((label, enabled))
        return real(label, stream, enabled=enabled, **kw)

    monkeypatch.setattr(cli_module, "Progress", spy)
    for flag, expected in (("--progress", True), ("--no-progress", False), (None, None)):
        seen.clear()
        code, _, err = cli(capsys, "run", BELL, "--shots", 10, "--seed", 1, *([flag] if flag else []))
        assert code == 0 and err == ""  # a short run prints no line, even when asked
        assert seen == [("stabilizer on 2 qubits, 10 shots", expected)]


def test_single_precision_with_automatic_choice(capsys):
    # the tableau chosen for a Clifford circuit has no precision to refuse
    code, out, err = cli(capsys, "run", BELL, "--shots", 10, "--seed", 1, "--precision", "f32")
    assert code == 0 and err == "" and out.splitlines()[1] == "backend stabilizer, 10 shots, seed 1"
    code, out, err = cli(capsys, "run", EXAMPLES / "teleport.qasm", "--shots", 10, "--seed", 1, "--precision", "f32")
    assert code == 0 and out.splitlines()[1] == "backend statevector (f32), 10 shots, seed 1"


def test_auto_refuses_what_no_method_holds_with_the_estimates(capsys, tmp_path):
    lines = ['OPENQASM 2.0;', 'include "qelib1.inc";', "qreg q[70];", "creg c[70];"]
    lines += [f"ry(0.3) q[{q}];" for q in range(70)]
    lines += [f"rzz(0.2) q[{a}], q[{b}];" for a in range(70) for b in range(a + 1, 70)]
    lines.append("measure q -> c;")
    path = tmp_path / "dense70.qasm"
    path.write_text("\n".join(lines) + "\n")
    code, out, err = cli(capsys, "run", path, "--shots", 1)
    assert code == 1 and out == ""
    assert "no method is known to simulate this 70-qubit circuit exactly within memory" in err
    assert "mps: estimated bond dimension" in err and "Traceback" not in err
