"""Deep, narrow circuits on the density matrix: QASMBench hhl_n10 (about 187k gates on 10 qubits,
bench/data/qasmbench/, the suite's LICENSE and NOTICE beside it), run on our density matrix and on our state
vector in the same process; the ratio density/state-vector is the measure (goal ≤ 20: rho holds
2^20 elements against the state's 2^10, and a pass of gates over rho has to be paid once per long
run of gates instead of once per gate). With --aer (default when qiskit-aer imports), Aer's
density_matrix method on the same circuit in the same run, reported as ours/Aer.

Agreement is checked on every run: our rho against |psi><psi| of our state vector (the circuit has
no noise), and against Aer's rho when Aer runs.

    .venv/bin/python bench/density_deep.py [--repeats 3] [--precision f64 f32]
    .venv-bench/bin/python bench/density_deep.py --aer        # with Aer (see bench/density_vs_aer.py)

Aer's density_matrix method needs many minutes for the whole of hhl_n10 on this machine; with
--aer-fraction f (default 0.05) both simulators run the first fraction f of the gates as well, and
ours/Aer is reported on that prefix (the same circuit for both), with Aer's time for the whole file
extrapolated linearly (marked as such; --aer-fraction 1 runs the whole file).

The file measures into a register `q` it never declares; those lines are removed before reading.
"""

import argparse
import os
import re

import numpy as np

import orvek_sim.kelvo_python as k
from bench_util import at_most, median_time

GOAL = at_most(20.0)  # density / state vector, ours, same circuit
AER_GOAL = at_most(1.0)  # ours / Aer, density matrix
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "qasmbench")


def read_qasm(name):
    text = open(os.path.join(DATA, name + ".qasm")).read()
    return "\n".join(line for line in text.splitlines() if not re.match(r"\s*measure\b", line))


def parse():
    ap = argparse.ArgumentParser()
    ap.add_argument("--circuit", default="hhl_n10")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--precision", nargs="+", default=["f64", "f32"], choices=["f64", "f32"])
    ap.add_argument("--aer", dest="aer", action="store_true", default=None)
    ap.add_argument("--no-aer", dest="aer", action="store_false")
    ap.add_argument("--aer-fraction", type=float, default=0.05)
    return ap.parse_args()


def aer_density(text, threads):
    from qiskit import QuantumCircuit
    from qiskit_aer import AerSimulator

    qc = QuantumCircuit.from_qasm_str(text)
    qc.save_density_matrix()
    sim = AerSimulator(method="density_matrix", max_parallel_threads=threads)

    def once():
        return np.asarray(sim.run(qc, shots=1).result().data(0)["density_matrix"])

    return once


def main():
    args = parse()
    threads = len(os.sched_getaffinity(0))
    text = read_qasm(args.circuit)
    c = k.Circuit.from_qasm(text)
    n, gates = c.num_qubits(), len(c.instructions())
    t_sv, r_sv = median_time(lambda: k.run(c, shots=0, backend="statevector"), args.repeats)
    psi = np.asarray(r_sv.statevector())
    pure = np.outer(psi, psi.conj())
    print(f"{args.circuit}: {n} qubits, {gates} gates; {threads} CPUs in the process set; medians of "
          f"{args.repeats} (shared, loaded machine: read the ratios, not the seconds)")
    print(f"state vector f64: {t_sv:.3f} s")
    rows = []
    rho64 = None
    for precision in args.precision:
        t_dm, r = median_time(lambda: k.run(c, shots=0, backend="density_matrix", precision=precision),
                              args.repeats)
        rho = r.density_matrix()
        if precision == "f64":
            rho64 = rho
        diff = float(np.abs(rho - pure).max())
        rows.append((precision, t_dm, t_dm / t_sv, diff))
    print(f"{'density':<10} {'seconds':>8} {'dm/sv':>8}  {'goal':<14} {'max|rho - psi psi^+|':>22}")
    for precision, t_dm, ratio, diff in rows:
        print(f"{precision:<10} {t_dm:>8.3f} {ratio:>8.2f}  {GOAL.verdict(ratio):<14} {diff:>22.2e}")

    use_aer = args.aer
    if use_aer is None:
        try:
            import qiskit_aer  # noqa: F401

            use_aer = True
        except ImportError:
            use_aer = False
    if use_aer:
        prefix_text, kept = text, gates
        if args.aer_fraction < 1:
            lines = text.splitlines()
            body = [i for i, line in enumerate(lines) if re.match(r"\s*[a-z]+[\s(]", line)
                    and not re.match(r"\s*(qreg|creg|include|OPENQASM)\b", line)]
            kept = max(1, int(len(body) * args.aer_fraction))
            prefix_text = "\n".join(lines[: body[kept - 1] + 1])
        cp = k.Circuit.from_qasm(prefix_text)
        t_ours, r = median_time(lambda: k.run(cp, shots=0, backend="density_matrix"), args.repeats)
        once = aer_density(prefix_text, threads)
        t_aer, rho_aer = median_time(once, args.repeats, long_run=60)
        diff = float(np.abs(rho_aer - r.density_matrix()).max())
        scale = gates / len(cp.instructions())
        print(f"Aer density_matrix f64 on the first {len(cp.instructions())} gates: {t_aer:.3f} s (ours {t_ours:.3f} s), "
              f"max|rho - rho_Aer| = {diff:.2e}")
        if scale > 1:
            print(f"  Aer on the whole file, extrapolated linearly: about {t_aer * scale:.1f} s")
        print(f"ours/Aer (f64, same gates): {AER_GOAL.show(t_ours / t_aer, '.4f')}")


if __name__ == "__main__":
    main()
