"""The ``orvek-sim`` command line (also ``python -m orvek_sim``).

    orvek-sim run FILE.qasm [--shots N] [--seed S] [--backend B] [--precision P]
                            [--json] [--statevector] [--draw] [--width W] [--top N]
    orvek-sim draw FILE.qasm [--width W] [--ascii]

``run`` reads an OpenQASM 2.0 or 3.0 file ("-" reads standard input), simulates it and prints the
measurement counts as a table sorted by outcome with a bar per outcome; ``--json`` prints the
same as one JSON object. A file the front end refuses is reported with the front end's message
and the offending line, and the command exits with status 1; usage errors (including an option
value the engine refuses, such as an unknown backend) exit with status 2. A run the engine
aborts (a register too large for the method, ...) is reported with a hint in English.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import secrets
import sys
from dataclasses import dataclass
from typing import Any, TextIO

from . import kelvo_python as _k
from ._stabilizer import num_cbits
from ._version import __version__
from .drawing import draw
from .errors import translate, user_errors
from .method_choice import choose_method
from .method_table import AUTOMATIC_ALIASES, UnsupportedFeature, method_names, resolve
from .method_table import run as run_method
from .progress import Progress

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2

# The default --backend: orvek_sim.choose_method picks the method for each file.
AUTO = "auto"
# Dense amplitudes are printed only for registers up to this size (2^12 lines at most).
STATEVECTOR_MAX_QUBITS = 12
BAR_WIDTH = 40
_ZERO = 1e-12
_POSITION = re.compile(r"line (\d+):(\d+)")
# The beginnings of the engine's refusals of a backend or precision name.
_OPTION_REFUSALS = ("backend 는 ", "precision 은 ")


class CommandError(Exception):
    """A failure to report to the user as one message (no traceback)."""

    def __init__(self, message: str, source: str | None = None):
        super().__init__(message)
        self.source = source


class UsageError(CommandError):
    """A wrong command line (an option value that is refused): exit status 2."""


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more (got {value})")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="orvek-sim",
        description="Simulate OpenQASM 2.0 / 3.0 circuits with orvek_sim.",
    )
    parser.add_argument("--version", action="version", version=f"orvek-sim {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    run = sub.add_parser("run", help="simulate a circuit and print its counts",
                         description="Simulate an OpenQASM file and print the measurement counts.")
    run.add_argument("file", metavar="FILE", help='OpenQASM 2.0 or 3.0 file ("-" for standard input)')
    run.add_argument("--shots", type=int, default=1024, help="number of shots (default 1024)")
    run.add_argument("--seed", type=int, default=None,
                     help="seed for a reproducible run (default: a fresh one, printed with the results)")
    run.add_argument("--backend", default=AUTO, metavar="B",
                     help="auto (default: chosen for the circuit, see orvek_sim.choose_method) or a method of "
                          "orvek_sim.methods(): " + ", ".join(method_names(include_aliases=False, runs_circuits=True)))
    run.add_argument("--precision", default="f64", help="f64 (default) or f32")
    run.add_argument("--json", action="store_true", help="print one JSON object instead of a table")
    run.add_argument("--statevector", action="store_true",
                     help=f"also print the final amplitudes (circuits of up to {STATEVECTOR_MAX_QUBITS} qubits)")
    run.add_argument("--draw", action="store_true", help="print a drawing of the circuit first")
    run.add_argument("--width", type=int, default=None, help="line width of the drawing (default: terminal)")
    run.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                     help="a progress line on standard error for runs longer than a second "
                          "(default: when standard error is a terminal)")
    run.add_argument("--top", type=_positive, default=None, metavar="N",
                     help="show only the N most frequent outcomes, most frequent first (wide registers)")

    dr = sub.add_parser("draw", help="print a text drawing of a circuit",
                        description="Print a text drawing of an OpenQASM file.")
    dr.add_argument("file", metavar="FILE", help='OpenQASM 2.0 or 3.0 file ("-" for standard input)')
    dr.add_argument("--width", type=int, default=None, help="line width (default: terminal; 0: never wrap)")
    dr.add_argument("--ascii", action="store_true", help="draw with ASCII characters only")
    return parser


def main(argv: list[str] | None = None) -> int:
    """Runs the command line with `argv` (default: sys.argv[1:]) and returns the exit status."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:  # --help and usage errors
        return int(e.code) if isinstance(e.code, int) else EXIT_USAGE
    out = sys.stdout
    try:
        if args.command == "run":
            _run(args, out)
        else:
            _draw(args, out)
    except CommandError as e:
        _report(str(e), e.source, args.file)
        return EXIT_USAGE if isinstance(e, UsageError) else EXIT_FAILURE
    except KeyboardInterrupt:
        print("orvek-sim: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (for example `| head`): send what is still buffered nowhere, so
        # that the interpreter's final flush does not fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_OK
    except MemoryError as e:
        _report(f"out of memory: {e}", None, args.file)
        return EXIT_FAILURE
    except BaseException as e:  # an aborted native operation derives from BaseException
        if isinstance(e, SystemExit):
            raise
        known = translate(e, option="--backend")
        if known is not None:
            _report(str(known), None, args.file)
        else:
            _report(f"internal error ({type(e).__name__}): {e}", None, args.file)
        return EXIT_FAILURE
    return EXIT_OK


# ---------------------------------------------------------------- reading


def _read(path: str) -> str:
    try:
        if path == "-":
            return sys.stdin.read()
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        raise CommandError("no such file") from None
    except IsADirectoryError:
        raise CommandError("is a directory, not an OpenQASM file") from None
    except PermissionError:
        raise CommandError("permission denied") from None
    except UnicodeDecodeError as e:
        raise CommandError(f"not UTF-8 text (byte {e.start})") from None
    except OSError as e:
        raise CommandError(e.strerror or str(e)) from None


def _load(path: str) -> _k.Circuit:
    source = _read(path)
    try:
        return _k.Circuit.from_qasm(source)
    except ValueError as e:
        raise CommandError(str(e), source) from None


def _report(message: str, source: str | None, path: str) -> None:
    name = "<stdin>" if path == "-" else path
    lines = [f"orvek-sim: error: {name}: {message}"]
    m = _POSITION.search(message)
    if source is not None and m:
        line_no, col = int(m.group(1)), int(m.group(2))
        src_lines = source.splitlines()
        if 1 <= line_no <= len(src_lines):
            text = src_lines[line_no - 1].replace("\t", " ")
            gutter = f"{line_no:>5} | "
            lines.append(gutter + text)
            lines.append(" " * (len(gutter) - 2) + "| " + " " * max(col - 1, 0) + "^")
    print("\n".join(lines), file=sys.stderr)


# ---------------------------------------------------------------- commands


def _encodable(stream: TextIO, text: str) -> bool:
    encoding = getattr(stream, "encoding", None)
    if encoding is None:  # an in-memory text stream takes any text
        return True
    try:
        text.encode(encoding)
        return True
    except (UnicodeEncodeError, LookupError):
        return False


def _draw(args: argparse.Namespace, out: TextIO) -> None:
    circuit = _load(args.file)
    ascii_only = args.ascii or not _encodable(out, "─│┼●→π⟩×┌┐└┘┬┴")
    print(draw(circuit, width=args.width, ascii=ascii_only), file=out)


@dataclass
class _Outcome:
    counts: dict[str, int]
    backend: str
    precision: str | None  # None: the method has no floating-point precision (stabilizer)
    result: _k.SimulationResult | None  # None for the stabilizer method
    reason: str | None = None  # why the method was chosen, when --backend auto chose it


def _simulate(circuit: _k.Circuit, args: argparse.Namespace) -> _Outcome:
    if args.shots < 0:
        raise UsageError(f"--shots must be 0 or more (got {args.shots})")
    if args.seed is not None and not 0 <= args.seed < 2**64:
        raise UsageError(f"--seed must be between 0 and 2^64-1 (got {args.seed})")
    reason = None
    name = args.backend
    try:
        if name in AUTOMATIC_ALIASES:
            choice = choose_method(circuit, shots=args.shots, precision=args.precision, need_state=args.statevector)
            name, reason = choice.method, choice.reason
        m = resolve(name)
        assert m is not None
    except ValueError as e:
        raise UsageError(_unknown_backend(name, e)) from None
    except MemoryError as e:
        raise CommandError(f"out of memory: {e}") from None
    if args.statevector and not m.keeps_state:
        raise CommandError(f"--statevector needs a state-vector backend; {m.name} keeps no amplitudes")
    try:
        with user_errors(circuit.num_qubits(), m.name, args.precision, option="--backend"):
            label = f"{m.name} on {_plural(circuit.num_qubits(), 'qubit')}, {_plural(args.shots, 'shot')}"
            with Progress(label, sys.stderr, enabled=args.progress):
                run = run_method(circuit, m, shots=args.shots, seed=args.run_seed, precision=args.precision,
                                 hint_option="--backend")
    except UnsupportedFeature as e:
        raise CommandError(str(e)) from None
    except (ValueError, TypeError, OverflowError) as e:
        text = str(e)
        # The engine checks the backend and precision names first: a wrong name is a wrong
        # command line.
        if text.startswith(_OPTION_REFUSALS):
            raise UsageError(text) from None
        raise CommandError(text) from None
    except MemoryError as e:
        raise CommandError(f"out of memory: {e}") from None
    return _Outcome(run.counts, m.name, run.precision, run.result, reason)


def _unknown_backend(name: str, error: ValueError) -> str:
    """The engine's own refusal of a backend name it does not know, and the names the command line
    takes besides (the engine lists only its run() backends)."""
    if name in method_names() or name in AUTOMATIC_ALIASES:
        return str(error)
    try:
        _k.run(_k.Circuit(1), shots=0, backend=name)
    except ValueError as engine:
        text = str(engine)
    else:  # pragma: no cover - the engine knows a name the table does not
        text = str(error)
    return (f"{text}\n(--backend also takes auto and "
            f"{', '.join(method_names(include_aliases=False, runs_circuits=True))}; see orvek_sim.methods())")


def _check_statevector_size(n_qubits: int) -> None:
    if n_qubits > STATEVECTOR_MAX_QUBITS:
        raise CommandError(
            f"--statevector prints circuits of up to {STATEVECTOR_MAX_QUBITS} qubits; this one has {n_qubits}"
        )


def _amplitudes(outcome: _Outcome) -> list[tuple[int, complex]]:
    if outcome.result is None:
        raise CommandError(f"--statevector needs a state-vector backend; {outcome.backend} keeps no amplitudes")
    try:
        vector = outcome.result.statevector()
    except ValueError as e:
        raise CommandError(str(e)) from None
    return [(i, complex(a)) for i, a in enumerate(vector)]


def _run(args: argparse.Namespace, out: TextIO) -> None:
    circuit = _load(args.file)
    n_qubits = circuit.num_qubits()
    if n_qubits == 0:
        raise CommandError("the program declares no qubits; there is nothing to simulate")
    if args.statevector:
        _check_statevector_size(n_qubits)  # before a possibly long simulation
    # Without --seed a fresh seed is drawn here rather than in the engine, so that it can be
    # printed and the run repeated.
    args.run_seed = secrets.randbits(63) if args.seed is None else args.seed
    outcome = _simulate(circuit, args)
    counts = dict(sorted(outcome.counts.items()))
    total = sum(counts.values())
    counts, omitted = _top(counts, args.top)
    amplitudes = _amplitudes(outcome) if args.statevector else None
    name = "<stdin>" if args.file == "-" else args.file
    if args.json:
        payload: dict[str, Any] = {
            "file": name,
            "num_qubits": n_qubits,
            "num_cbits": num_cbits(circuit),
            "shots": args.shots,
            "seed": args.run_seed,
            "backend": outcome.backend,
            "precision": outcome.precision,
            "counts": counts,
        }
        if outcome.reason is not None:
            payload["backend_choice"] = outcome.reason
        if args.top is not None:
            payload["omitted_outcomes"] = omitted[0]
            payload["omitted_shots"] = omitted[1]
        if amplitudes is not None:
            payload["statevector"] = [[a.real, a.imag] for _, a in amplitudes]
        out.write(_json_text(payload) + "\n")
        return
    if args.draw:
        ascii_only = not _encodable(out, "─│┼●→π⟩×┌┐└┘┬┴")
        print(draw(circuit, width=args.width, ascii=ascii_only), file=out)
        print(file=out)
    seed = f"{args.run_seed}" if args.seed is not None else f"{args.run_seed} (drawn; repeat with --seed {args.run_seed})"
    n_instructions = len(circuit.instructions_nested())
    print(f"{name}: {_plural(n_qubits, 'qubit')}, {_plural(num_cbits(circuit), 'classical bit')}, "
          f"{_plural(n_instructions, 'instruction')}", file=out)
    method = outcome.backend if outcome.precision is None else f"{outcome.backend} ({outcome.precision})"
    print(f"backend {method}, {_plural(args.shots, 'shot')}, seed {seed}", file=out)
    if outcome.reason is not None:
        print(f"(chosen by --backend auto: {outcome.reason})", file=out)
    print(file=out)
    print(_counts_table(counts, args.shots, out, total), file=out)
    if omitted[0]:
        print(f"... {_plural(omitted[0], 'more outcome')} ({_plural(omitted[1], 'shot')}) not shown "
              f"(--top {args.top})", file=out)
    if amplitudes is not None:
        print(file=out)
        if circuit.has_dynamic():
            print("(a dynamic circuit: these are the amplitudes at the end of the last shot)", file=out)
        print(_amplitude_table(amplitudes, n_qubits), file=out)


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def _json_text(payload: dict[str, Any]) -> str:
    """Indented JSON with one line per amplitude pair (instead of four)."""
    items = list(payload.items())
    lines = ["{"]
    for i, (key, value) in enumerate(items):
        if key == "statevector":
            rows = ",\n".join(f"    {json.dumps(pair)}" for pair in value)
            text = f"[\n{rows}\n  ]" if value else "[]"
        else:
            text = json.dumps(value, indent=2).replace("\n", "\n  ")
        lines.append(f"  {json.dumps(key)}: {text}{',' if i + 1 < len(items) else ''}")
    lines.append("}")
    return "\n".join(lines)


def _top(counts: dict[str, int], top: int | None) -> tuple[dict[str, int], tuple[int, int]]:
    """The `top` most frequent outcomes, most frequent first (ties by outcome), and the number of
    outcomes and shots left out; all of `counts` (by outcome) when `top` is None."""
    if top is None or len(counts) <= top:
        if top is not None:
            counts = dict(sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])))
        return counts, (0, 0)
    ranked = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
    rest = ranked[top:]
    return dict(ranked[:top]), (len(rest), sum(n for _, n in rest))


def _counts_table(counts: dict[str, int], shots: int, out: TextIO, total: int | None = None) -> str:
    if not counts:
        if shots == 0:
            return "no shots were taken (--shots 0)"
        return "no measurements: the circuit measures no qubit (use --statevector for amplitudes)"
    block = "█" if _encodable(out, "█") else "#"
    total = total or sum(counts.values())
    top = max(counts.values())
    key_width = max(len("outcome"), max(len(k) for k in counts))
    count_width = max(len("count"), len(str(top)))
    rows = [f"{'outcome':<{key_width}}  {'count':>{count_width}}  probability"]
    for key, n in counts.items():
        bar = block * (round(BAR_WIDTH * n / top) if top else 0)
        rows.append(f"{key:<{key_width}}  {n:>{count_width}}  {n / total:>11.4f}  {bar}".rstrip())
    return "\n".join(rows)


def _amplitude_table(amplitudes: list[tuple[int, complex]], n_qubits: int) -> str:
    rows = [f"amplitudes (basis state written with qubit 0 rightmost; zero amplitudes left out)"]
    shown = 0
    for i, a in amplitudes:
        p = a.real * a.real + a.imag * a.imag
        if p <= _ZERO:
            continue
        shown += 1
        key = format(i, f"0{n_qubits}b") if n_qubits else "0"
        rows.append(f"|{key}>  {_complex_text(a)}  p={p:.6f}")
    if not shown:
        rows.append("(all amplitudes are zero)")
    return "\n".join(rows)


def _complex_text(a: complex) -> str:
    re_part = 0.0 if abs(a.real) < 5e-9 else a.real
    im_part = 0.0 if abs(a.imag) < 5e-9 else a.imag
    sign = "-" if math.copysign(1.0, im_part) < 0 else "+"
    return f"{re_part:+.6f}{sign}{abs(im_part):.6f}j"


if __name__ == "__main__":  # pragma: no cover
    raise SystemExit(main())
