"""The type stubs shipped with the package: mypy's stubtest finds no difference between
kelvo_python.pyi and the installed module, the installed stub is the one in the source tree, the
members inspect cannot read (a parameter named `lambda`) match their docstring lines, and a type
checker sees the package as typed."""

import ast
import inspect
import pathlib
import subprocess
import sys
import textwrap

import pytest

import orvek_sim
import orvek_sim.kelvo_python as k

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE_STUB = ROOT / "python" / "orvek_sim" / "kelvo_python.pyi"
INSTALLED_DIR = pathlib.Path(orvek_sim.__file__).parent
ALLOWLIST = ROOT / "tests" / "python" / "stubtest_allowlist.txt"

HOW_TO_FIX = """
kelvo_python.pyi is out of step with the compiled module. For every line above:
  - "is not present in stub": add the member to python/orvek_sim/kelvo_python.pyi
    (parameter names and defaults exactly as in its docstring's signature line);
  - "is not present at runtime": remove or rename the stub entry;
  - "is inconsistent": make the stub's parameter names, kinds and defaults match the runtime
    signature shown.
Then reinstall (`.venv/bin/pip install -q --no-build-isolation .`) and run this test again.
Only what stubtest cannot express belongs in tests/python/stubtest_allowlist.txt, with a reason.
"""


def _mypy_available():
    try:
        import mypy  # noqa: F401
    except ImportError:
        pytest.fail("mypy is a test dependency: .venv/bin/pip install -r requirements-dev.txt", pytrace=False)


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    """One mypy cache for this file's runs, so NumPy's stubs are analysed once."""
    return tmp_path_factory.mktemp("mypy_cache")


def _mypy(cwd, cache, *targets):
    _mypy_available()
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "/dev/null", "--cache-dir", str(cache),
         "--ignore-missing-imports", *targets],
        cwd=cwd, capture_output=True, text=True, timeout=600,
    )


def test_installed_stub_is_the_source_stub():
    installed = INSTALLED_DIR / "kelvo_python.pyi"
    assert installed.is_file(), "kelvo_python.pyi is not installed with the package (check pyproject.toml)"
    assert (INSTALLED_DIR / "py.typed").is_file(), "py.typed is not installed with the package"
    assert installed.read_text(encoding="utf-8") == SOURCE_STUB.read_text(encoding="utf-8"), (
        "the installed kelvo_python.pyi differs from python/orvek_sim/kelvo_python.pyi: reinstall the package "
        "(.venv/bin/pip install -q --no-build-isolation .)"
    )


def test_stubtest_finds_no_difference(tmp_path):
    _mypy_available()
    cmd = [sys.executable, "-m", "mypy.stubtest", "orvek_sim.kelvo_python"]
    if ALLOWLIST.is_file():
        cmd += ["--allowlist", str(ALLOWLIST)]
    # Run outside the source tree so that only the installed package is seen.
    proc = subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True, timeout=600)
    output = (proc.stdout + proc.stderr).strip()
    assert proc.returncode == 0, f"mypy.stubtest reported differences:\n\n{output}\n{HOW_TO_FIX}"
    assert "Success" in output


def _stub_functions():
    """Stub signatures as {qualified name: [parameter names]} (self included)."""
    tree = ast.parse(SOURCE_STUB.read_text(encoding="utf-8"))
    out = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    out[f"{node.name}.{item.name}"] = item
    return out


def _param_names(fn):
    a = fn.args
    return [p.arg for p in a.posonlyargs + a.args + a.kwonlyargs]


def test_members_inspect_cannot_read_match_their_docstring_lines():
    # stubtest skips members whose runtime signature inspect cannot parse: methods with a
    # parameter named `lambda`, spelled `lambda_` (and positional) in the stub.
    stub = _stub_functions()
    unreadable = []
    for cname in ("Circuit", "SimulationResult", "NoiseChannel", "NoiseChannel2"):
        cls = getattr(k, cname)
        for name, member in vars(cls).items():
            if not callable(member) or name.startswith("__"):
                continue
            try:
                inspect.signature(getattr(cls, name))
            except ValueError:
                unreadable.append((cname, name, getattr(cls, name)))
    assert {n for _, n, _ in unreadable} >= {"p", "u2", "u", "cp", "cu3", "cu"}
    for cname, name, member in unreadable:
        text_sig = member.__text_signature__
        runtime_params = [p.strip().lstrip("$") for p in text_sig[1:-1].split(",")]
        key = f"{cname}.{name}"
        assert key in stub, f"{key} is missing from kelvo_python.pyi"
        stub_params = [p.replace("lambda_", "lambda") for p in _param_names(stub[key])]
        assert stub_params == runtime_params, f"{key}: stub {stub_params} vs docstring {runtime_params}"
        # `lambda` cannot be passed by keyword, so the stub must not offer it as a keyword.
        posonly = [p.arg for p in stub[key].args.posonlyargs]
        assert "lambda_" in posonly, f"{key}: lambda_ must be positional-only"


def test_a_type_checker_uses_the_stub(tmp_path, mypy_cache):
    _mypy_available()
    (tmp_path / "use.py").write_text(
        textwrap.dedent(
            """
            import orvek_sim.kelvo_python as k

            c = k.Circuit(2)
            c.h(0)
            c.p(0.5, 1)
            c.cx(0, 1)
            c.measure_all()
            r = k.run(c, shots=10, seed=1)
            total: int = sum(r.counts().values())
            phase: float = c.global_phase
            c.global_phase = 0.25
            reveal_type(r.statevector())
            c.h("0")
            k.run(c, shotz=10)
            """
        ),
        encoding="utf-8",
    )
    proc = _mypy(tmp_path, mypy_cache, "use.py")
    out = proc.stdout
    errors = [line for line in out.splitlines() if ": error:" in line]
    # Exactly the two bad calls are flagged; the rest type-checks against the stub.
    assert len(errors) == 2, out
    assert "use.py:14:" in errors[0] and '"h" of "Circuit"' in errors[0], out
    assert "use.py:15:" in errors[1] and "shotz" in errors[1], out
    assert "numpy.complex128" in out and "numpy.ndarray" in out, out


def test_the_package_agrees_with_the_stub(tmp_path, mypy_cache):
    # drawing, cli and qiskit use the engine only as the stub declares it (Qiskit itself ships no
    # type information and is skipped)
    proc = _mypy(tmp_path, mypy_cache, "-p", "orvek_sim")
    assert proc.returncode == 0, proc.stdout + proc.stderr
