"""Huge registers and limits at every entry point: each call ends in MemoryError or the method's
own refusal, refused before anything of that size is allocated, never in a crash. Every case runs
in a child process (a crash there is a failed case, not a dead session) under an address-space
cap far below the sizes involved, so a case that started allocating fails instead of filling the
machine."""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.oversized_allocation

# Far below every refused size, far above what the refusals themselves need.
ADDRESS_SPACE_CAP = 6 << 30

H_ALL = "c = k.Circuit({n})\nfor q in range({n}):\n    c.h(q)\n"

# (name, set-up and call, expected exception type, text the message must contain or None)
CASES = [
    ("stabilizer_counts 2^64-1", "k.stabilizer_counts(k.Circuit(2**64 - 1), shots=1)", "MemoryError", None),
    ("stabilizer_counts 2^35", "k.stabilizer_counts(k.Circuit(2**35), shots=1)", "MemoryError", None),
    ("stabilizer_counts 2^40 noisy", "k.stabilizer_counts(k.Circuit(2**40), shots=1, depolarizing=0.1)", "MemoryError", None),
    ("statevector 2^64-1", "k.run(k.Circuit(2**64 - 1), shots=1)", "NativeAbort", "usize"),
    ("statevector 40", "k.run(k.Circuit(40), shots=1)", "MemoryError", None),
    ("density 2^35", "k.run(k.Circuit(2**35), shots=1, backend='density_matrix')", "NativeAbort", "usize"),
    ("mps 2^64-1", "k.run(k.Circuit(2**64 - 1), shots=1, backend='mps')", "MemoryError", None),
    ("mps 2^35", "k.run(k.Circuit(2**35), shots=1, backend='mps')", "MemoryError", None),
    ("wgpu_mps 2^35", "k.run(k.Circuit(2**35), shots=1, backend='wgpu_mps')", "MemoryError", None),
    ("sparse 2^35", "k.run(k.Circuit(2**35), shots=1, backend='sparse')", "ValueError", "N ≤ 128"),
    ("wgpu 2^35", "k.run(k.Circuit(2**35), shots=1, backend='wgpu')", "ValueError", "32 GiB"),
    ("wgpu density 2^35", "k.run(k.Circuit(2**35), shots=1, backend='wgpu_density_matrix')", "ValueError", "n_qubits≤15"),
    ("clifford_t_sample 2^64-1", "k.clifford_t_sample(k.Circuit(2**64 - 1), shots=1)", "MemoryError", None),
    ("clifford_t_sample 2^35", "k.clifford_t_sample(k.Circuit(2**35), shots=1)", "MemoryError", None),
    ("tensornet_run 2^35", "k.tensornet_run(k.Circuit(2**35), shots=1)", "ValueError", "usize"),
    ("tensornet_run 64 dense", H_ALL.format(n=64) + "k.tensornet_run(c, shots=1)", "ValueError", "usize"),
    ("tensornet_plan 2^64-1", "k.tensornet_plan(k.Circuit(2**64 - 1))", "MemoryError", None),
    ("tensornet_plan 2^35", "k.tensornet_plan(k.Circuit(2**35))", "MemoryError", None),
    ("tensornet_contraction_cost 2^35", "k.tensornet_contraction_cost(k.Circuit(2**35))", "MemoryError", None),
    (
        "sparse limit 2^40",
        H_ALL.format(n=40) + "k.run(c, shots=1, backend='sparse', sparse_max_entries=2**40)",
        "MemoryError",
        "sparse_max_entries=1099511627776",
    ),
    (
        "sparse limit 2^64-1",
        H_ALL.format(n=128) + "k.run(c, shots=1, backend='sparse', sparse_max_entries=2**64 - 1)",
        "MemoryError",
        "sparse_max_entries=18446744073709551615",
    ),
]


def run_case(code):
    script = "\n".join(
        [
            "import resource",
            f"resource.setrlimit(resource.RLIMIT_AS, ({ADDRESS_SPACE_CAP}, {ADDRESS_SPACE_CAP}))",
            "import orvek_sim.kelvo_python as k",
            "try:",
            textwrap.indent(code, "    "),
            "    print('NO ERROR')",
            "except BaseException as e:",
            "    print(type(e).__name__)",
            "    print(e)",
        ]
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)


@pytest.mark.parametrize("name,code,kind,text", CASES, ids=[c[0] for c in CASES])
def test_huge_sizes_are_refused_without_a_crash(name, code, kind, text):
    proc = run_case(code)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    got_kind, _, message = proc.stdout.partition("\n")
    assert got_kind == kind, proc.stdout
    if text is not None:
        assert text in message, message
