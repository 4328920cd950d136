"""The examples of the user guide (docs/*.md) and of README.md run and show what they claim.

Fenced ```python blocks are doctests (all blocks of one page share their names, in page order);
fenced ```console blocks list `$ orvek-sim ...` commands with their exact output, which are run
through the command line's entry point from the repository root."""

import contextlib
import doctest
import io
import pathlib
import re
import shlex

import pytest

from orvek_sim.cli import main as cli_main

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = sorted((ROOT / "docs").glob("*.md")) + [ROOT / "README.md"]
FENCE = re.compile(r"^```(\w+)[^\n]*\n(.*?)^```", re.S | re.M)
FAMILIES = ["statevector", "density_matrix", "noise", "control_flow", "openqasm", "transpiler", "methods", "mps",
            "sparse", "stabilizer", "camps", "tensornet", "gpu", "conventions"]


def blocks(page, kind):
    text = page.read_text(encoding="utf-8")
    for m in FENCE.finditer(text):
        if m.group(1) == kind:
            line = text.count("\n", 0, m.start()) + 2
            yield line, m.group(2)


def page_id(page):
    return page.relative_to(ROOT).as_posix()


def test_every_method_family_has_a_page_with_examples():
    for name in FAMILIES:
        page = ROOT / "docs" / f"{name}.md"
        assert page.is_file(), page
        assert any(">>>" in body for _, body in blocks(page, "python")), f"{page_id(page)} has no runnable example"
    index = (ROOT / "docs" / "index.md").read_text(encoding="utf-8")
    for name in FAMILIES:
        assert f"({name}.md)" in index, f"docs/index.md does not link {name}.md"


@pytest.mark.parametrize("page", [p for p in PAGES if any(True for _ in blocks(p, "python"))], ids=page_id)
def test_python_examples(page):
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    globs = {"__name__": "__docs__"}
    reports = io.StringIO()
    for line, body in blocks(page, "python"):
        test = parser.get_doctest(body, globs, page_id(page), str(page), line - 1)
        runner.run(test, out=reports.write, clear_globs=False)
        globs = test.globs
    result = runner.summarize(verbose=False)
    assert result.attempted > 0
    assert result.failed == 0, reports.getvalue()


def console_commands(page):
    for line, body in blocks(page, "console"):
        command, expected = None, []
        for text in body.splitlines() + ["$"]:
            if text.startswith("$"):
                if command is not None:
                    yield pytest.param(command, "\n".join(expected), id=f"{page_id(page)}:{line}")
                command, expected = text[1:].strip(), []
            elif command is not None:
                expected.append(text)


@pytest.mark.parametrize("command, expected", [c for p in PAGES for c in console_commands(p)])
def test_console_examples(command, expected, monkeypatch):
    argv = shlex.split(command)
    assert argv[0] == "orvek-sim" or argv[:3] == ["python", "-m", "orvek_sim"], command
    args = argv[1:] if argv[0] == "orvek-sim" else argv[3:]
    monkeypatch.chdir(ROOT)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        code = cli_main(args)
    assert code == 0
    got = "\n".join(line.rstrip() for line in out.getvalue().rstrip("\n").splitlines())
    assert got == expected.rstrip("\n"), f"$ {command}\n{got}"
