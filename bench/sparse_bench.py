"""Sparse backend benchmark: a reversible ripple-carry adder (X, CX, CCX only) and a circuit with a
few H gates, at full size on the sparse path alone and at a size the dense state vector holds,
where both run in the same process and the ratio is reported.

    .venv/bin/python bench/sparse_bench.py [--repeat 5]

Timings are medians of the repeats (wall clock of one run() call, shots included). The adder's
sum is checked against Python integer addition on every run.

A second table runs two QASMBench files (bench/data/qasmbench/, the suite's LICENSE and NOTICE beside them)
whose true states stay tiny while a plain floating-point evaluation leaves amplitudes of about
1e-17 where sums cancel: adder_n28_transpiled (one basis state at the end) and wstate_n36 (the 36
basis states of the W state). At the default options (sparse_epsilon=0) the peak and final entry
counts must equal those of a run with sparse_epsilon=1e-12, which prunes every leftover.
"""

import argparse
import os
import re

import numpy as np

import orvek_sim.kelvo_python as k
from bench_util import at_least, median_time

# Few populated basis states: the sparse run should beat the dense state vector (dense/sparse ≥ 1).
GOAL = at_least(1.0)


def adder(n_bits, a, b):
    """Cuccaro ripple-carry adder on 2·n_bits + 2 qubits: carry-in 0, then (b_i, a_i) pairs, then
    the carry-out. Leaves a + b in the b register and the carry-out."""
    n = 2 * n_bits + 2
    c = k.Circuit(n)
    cin, z = 0, n - 1

    def bq(i):
        return 1 + 2 * i

    def aq(i):
        return 2 + 2 * i

    for i in range(n_bits):
        if (a >> i) & 1:
            c.x(aq(i))
        if (b >> i) & 1:
            c.x(bq(i))

    def maj(x, y, w):
        c.cx(w, y)
        c.cx(w, x)
        c.ccx(x, y, w)

    def uma(x, y, w):
        c.ccx(x, y, w)
        c.cx(w, x)
        c.cx(x, y)

    maj(cin, bq(0), aq(0))
    for i in range(1, n_bits):
        maj(aq(i - 1), bq(i), aq(i))
    c.cx(aq(n_bits - 1), z)
    for i in range(n_bits - 1, 0, -1):
        uma(aq(i - 1), bq(i), aq(i))
    uma(cin, bq(0), aq(0))
    c.measure_all()
    return c


def adder_sum(n_bits, key):
    bits = key[::-1]  # character index = qubit
    total = sum(int(bits[1 + 2 * i]) << i for i in range(n_bits))
    return total + (int(bits[2 * n_bits + 1]) << n_bits)


def few_h(n, n_h):
    """H on n_h qubits spread over the register, entangled outward with CX and CCX, a phase layer."""
    c = k.Circuit(n)
    step = n // n_h
    hs = [i * step for i in range(n_h)]
    for q in hs:
        c.h(q)
    for q in hs:
        for t in range(q + 1, min(q + step, n)):
            c.cx(q, t)
    for i in range(0, n - 2, 3):
        c.ccx(i, i + 1, i + 2)
    for q in range(n):
        c.rz(0.1 * (q + 1), q)
    for i in range(0, n - 1, 2):
        c.cz(i, i + 1)
    c.measure_all()
    return c


DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "qasmbench")


def read_qasm(name):
    """The file without its measurements (some QASMBench files measure into undeclared registers)."""
    text = open(os.path.join(DATA, name + ".qasm")).read()
    return k.Circuit.from_qasm("\n".join(line for line in text.splitlines() if not re.match(r"\s*measure\b", line)))


def leftover_table(repeat):
    print()
    print("QASMBench, sparse backend at the defaults (sparse_epsilon=0) against sparse_epsilon=1e-12")
    print(f"{'circuit':<22} {'qubits':>6} {'gates':>6} {'peak nnz':>9} {'final nnz':>9} {'seconds':>8} "
          f"{'peak@1e-12':>10} {'final@1e-12':>11}  goal")
    for name in ("adder_n28_transpiled", "wstate_n36"):
        c = read_qasm(name)
        t, r = median_time(lambda: k.run(c, shots=0, backend="sparse"), repeat)
        ref = k.run(c, shots=0, backend="sparse", sparse_epsilon=1e-12)
        met = r.sparse_peak_nnz == ref.sparse_peak_nnz and r.sparse_nnz == ref.sparse_nnz
        print(f"{name:<22} {c.num_qubits():>6} {len(c.instructions()):>6} {r.sparse_peak_nnz:>9} {r.sparse_nnz:>9} "
              f"{t:>8.4f} {ref.sparse_peak_nnz:>10} {ref.sparse_nnz:>11}  "
              f"{'true sizes' if met else 'true sizes, missed'}")


def timed_run(c, backend, shots, repeat):
    """Median seconds of run(c) on `backend` (shots included), and its result."""
    return median_time(lambda: k.run(c, shots=shots, seed=1, backend=backend), repeat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--shots", type=int, default=1000)
    args = ap.parse_args()
    rows = []

    def case(name, circuit, check=None, dense=None):
        ts, r = timed_run(circuit, "sparse", args.shots, args.repeat)
        if check:
            check(r)
        row = [name, circuit.num_qubits(), len(circuit.instructions()), r.sparse_peak_nnz, ts]
        if dense is not None:
            td, _ = timed_run(circuit, "statevector", args.shots, args.repeat)
            p_sparse = np.asarray(k.run(circuit, shots=0, backend="sparse").probabilities())
            p_dense = np.asarray(k.run(circuit, shots=0, backend="statevector").probabilities())
            np.testing.assert_allclose(p_sparse, p_dense, atol=1e-12)
            row += [td, td / ts]
        rows.append(row)

    big_a, big_b = (1 << 48) + 12345678901, (1 << 47) + 98765432123
    for n_bits, a, b, dense in [(49, big_a, big_b, None), (9, 377, 255, True)]:
        def check(r, n_bits=n_bits, a=a, b=b):
            (key,) = r.counts()
            assert adder_sum(n_bits, key) == a + b, (key, a + b)
        case(f"adder {n_bits}+{n_bits} bits", adder(n_bits, a, b), check, dense)
    case("few H (12 H)", few_h(60, 12))
    case("few H (10 H)", few_h(20, 10), dense=True)

    print(f"sparse backend, median of {args.repeat} runs, {args.shots} shots, seed 1 (machine shared and loaded)")
    print(f"{'circuit':<22} {'qubits':>6} {'gates':>6} {'peak nnz':>9} {'sparse s':>10} {'dense s':>10} "
          f"{'dense/sparse':>12}  goal")
    for row in rows:
        name, n, g, peak, ts = row[:5]
        extra = f"{row[5]:>10.4f} {row[6]:>12.2f}  {GOAL.verdict(row[6])}" if len(row) > 5 else f"{'-':>10} {'-':>12}"
        print(f"{name:<22} {n:>6} {g:>6} {peak:>9} {ts:>10.4f} {extra}")
    leftover_table(args.repeat)


if __name__ == "__main__":
    main()
