"""The deepest programs and circuits the limits accept, handled on a thread with a 256 KiB stack
(as hosts and some platforms give their worker threads): every call gives a result or a
ValueError (MemoryError for a state that does not fit), never a crash. Each scenario runs in a
child interpreter, so a stack overflow is reported as a failure instead of ending the test run."""

import os
import subprocess
import sys
import textwrap

import pytest

# Runs in the child: `work()` runs on a thread with a 256 KiB stack; every step prints one line.
PRELUDE = textwrap.dedent(
    """
    import sys, threading
    import orvek_sim.kelvo_python as k

    BACKENDS = ["statevector", "density_matrix", "mps", "sparse", "wgpu", "wgpu_density_matrix",
                "wgpu_mps"]
    ALLOWED = (ValueError, MemoryError)

    def attempt(label, f):
        try:
            f()
            print(label, "ok", flush=True)
        except ALLOWED as e:
            print(label, type(e).__name__, str(e)[:160], flush=True)

    def nested(depth, wrap):
        body = k.Circuit(2)
        body.h(0)
        body.measure(0, 0)
        for _ in range(depth):
            outer = k.Circuit(2)
            wrap(outer, body)
            body = outer
        return body

    WRAPS = {
        "if_else": lambda o, b: o.add_if_else([0], 1, b, k.Circuit(2)),
        "while": lambda o, b: o.add_while_loop([0], 1, b, 2),
        "for": lambda o, b: o.add_for_loop(1, b),
        "switch": lambda o, b: o.add_switch([0], [(1, b), (None, k.Circuit(2))]),
    }
    """
)


def run_child(body):
    script = PRELUDE + textwrap.dedent(body) + textwrap.dedent(
        """
        def fail(args):
            print("uncaught", args.exc_type.__name__, args.exc_value, flush=True)
            import os
            os._exit(3)
        threading.excepthook = fail
        threading.stack_size(262144)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        print("finished", flush=True)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0 and proc.stdout.rstrip().endswith("finished"), (
        f"child ended with {proc.returncode}\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
    )
    return proc.stdout


def nest(unit, n, inner, close=""):
    return unit * n + inner + close * n


DEEP_QASM = {
    # 255 nested blocks plus the innermost statement: the parser's nesting limit.
    "if_blocks": "qreg q[1]; creg c[1];\n" + nest("if (c == 1) { ", 255, "x q[0];", "}"),
    "if_blocks_over_limit": "qreg q[1]; creg c[1];\n" + nest("if (c == 1) { ", 300, "x q[0];", "}"),
    "if_statements": "qreg q[1]; creg c[1];\n" + nest("if (c == 1) ", 255, "x q[0];"),
    "else_chain": "qreg q[1]; creg c[1];\n" + nest("if (c == 1) { } else ", 255, "x q[0];"),
    "boxes": "qreg q[1];\n" + nest("box { ", 255, "x q[0];", "}"),
    "parentheses": "qreg q[1];\nrz(" + nest("(", 255, "1", ")") + ") q[0];",
    "signs": "qreg q[1];\nrz(" + "-" * 255 + "1) q[0];",
    "functions": "qreg q[1];\nrz(" + nest("sin(", 255, "1", ")") + ") q[0];",
    "powers": "qreg q[1];\nrz(" + "2**" * 255 + "1) q[0];",
    "tall_sum": "qreg q[1];\nrz(1" + "+1" * 1023 + ") q[0];",
    # The deepest control flow that lowers: 64 levels.
    "lowered_if_blocks": "OPENQASM 3.0;\nqubit[1] q; bit[1] c;\n" + nest("if (c == 0) { ", 64, "x q[0];", "}"),
    "lowered_loops": "OPENQASM 3.0;\nqubit[1] q; bit[1] c;\n"
    + nest("for int i in [0:0] { ", 32, nest("while (c == 0) { ", 32, "x q[0]; c[0] = measure q[0];", "}"), "}"),
}


@pytest.mark.parametrize("name", sorted(DEEP_QASM))
def test_deepest_qasm_on_a_small_stack(name):
    out = run_child(
        f"""
        SOURCE = {DEEP_QASM[name]!r}
        def work():
            result = []
            attempt("parse", lambda: result.append(k.Circuit.from_qasm(SOURCE)))
            if result:
                c = result[0]
                for b in BACKENDS:
                    attempt("run " + b, lambda: k.run(c, shots=3, seed=1, backend=b))
                for v in ("2.0", "3.0"):
                    attempt("export " + v, lambda: k.Circuit.from_qasm(c.to_qasm(v)))
                attempt("nested", c.instructions_nested)
        """
    )
    assert "parse " in out


# Frames of a sanitizer build are several times larger: there the stack guard stops the deepest
# accepted nesting early ("nested too deeply"), which is the guard working, not a result.
@pytest.mark.skipif(os.environ.get("ORVEK_SANITIZED_EXTENSION") == "1",
                    reason="sanitizer frames exhaust a 256 KiB stack before the nesting limit")
@pytest.mark.parametrize("kind", sorted(["if_else", "while", "for", "switch"]))
def test_deepest_control_flow_on_a_small_stack(kind):
    out = run_child(
        f"""
        KIND = {kind!r}
        def build(depth):
            return nested(depth, WRAPS[KIND])

        def work():
            deepest = build(64)
            try:
                build(65)
                print("65 levels accepted", flush=True)
            except ValueError:
                pass
            for b in BACKENDS:
                for p in ("f64", "f32"):
                    attempt("run " + b + " " + p,
                            lambda: k.run(deepest, shots=4, seed=7, precision=p, backend=b).counts())
            for v in ("2.0", "3.0"):
                attempt("export " + v, lambda: k.Circuit.from_qasm(deepest.to_qasm(v)))
            attempt("nested", deepest.instructions_nested)
            attempt("instructions", deepest.instructions)
            attempt("dynamic", deepest.has_dynamic)
            attempt("cx basis", deepest.transpile_cx_basis)
            attempt("ibm basis", deepest.transpile_ibm_basis)
            attempt("transpile", deepest.transpile)
            outer = k.Circuit(2)
            attempt("body copy", lambda: outer.add_for_loop(1, build(63)))
        """
    )
    assert "65 levels accepted" not in out
    assert "run statevector f64 ok" in out
