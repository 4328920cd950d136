"""MPS on QASMBench circuits against Qiskit Aer's matrix_product_state method, in one process.

Rows: QV_n32, qugan_n39 and dnn_n33 at bond limit 64, square_root_n18 at 1024 (the files and the
suite's LICENSE and NOTICE are in bench/data/qasmbench/). Each row runs the file as written (its
measurements included) with the same number of shots on both simulators, ours and Aer interleaved
(median of the repeats);
Aer gets the circuit transpiled to its own gate set at optimisation level 0 (no gate is merged or
cancelled). Printed per row: seconds, ours/Aer with its goal, the largest bond and the truncation
error of each. Agreement: each circuit without its measurements, amplitudes against Aer's state
vector for square_root_n18; for every row the largest gap between the two runs' frequencies of a
1 on one classical bit (about 0.03 is sampling noise at a thousand shots).

    .venv-bench/bin/python bench/mps_qasmbench.py [--shots 1000] [--threads 2] [--repeats 5] [--rows QV_n32,dnn_n33]

Aer's truncation error is the sum of the discarded weights in its MPS log; Aer renormalises after
each truncation while we keep the norm, so the two agree only while they are small.
"""

import argparse
import pathlib
import statistics
import subprocess
import sys

import numpy as np
import orvek_sim.kelvo_python as k
from bench_util import at_most, timed
from qiskit import QuantumCircuit, transpile
from qiskit_aer import AerSimulator

DATA = pathlib.Path(__file__).resolve().parent / "data" / "qasmbench"
ROWS = [("QV_n32", 64), ("qugan_n39", 64), ("dnn_n33", 64), ("square_root_n18", 1024)]
# ours / Aer's matrix_product_state at the same bond limit: no slower than the peer.
GOAL = at_most(1.0)


def aer_discarded(result):
    log = str(result.results[0].metadata.get("MPS_log_data", ""))
    return sum(float(part.split(",")[0]) for part in log.split("discarded_value=")[1:])


def aer_truncation(name, chi, shots):
    """Aer's summed discarded weight of one run, from a process of its own: Aer 0.18 keeps the MPS
    log of the first logged run of a process and reports it for every later one."""
    out = subprocess.run([sys.executable, __file__, "--aer-log", name, str(chi), str(shots)], capture_output=True,
                         text=True, check=True)
    return float(out.stdout.strip())


def marginal_gap(a, b):
    """Largest difference between the two runs' frequencies of a 1 on any one classical bit (the
    full distributions spread over up to 2^19 keys, too many for a thousand shots to compare)."""
    width = len(next(iter(a)))

    def ones(counts):
        total = sum(counts.values())
        return [sum(v for key, v in counts.items() if key[i] == "1") / total for i in range(width)]

    return max(abs(x - y) for x, y in zip(ones(a), ones(b)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shots", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=2, help="Aer's max_parallel_threads")
    ap.add_argument("--repeats", type=int, default=5, help="median of this many interleaved runs")
    ap.add_argument("--rows", default=",".join(name for name, _ in ROWS))
    ap.add_argument("--aer-log", nargs=3, metavar=("NAME", "CHI", "SHOTS"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.aer_log:
        name, chi, shots = args.aer_log[0], int(args.aer_log[1]), int(args.aer_log[2])
        sim = AerSimulator(method="matrix_product_state", matrix_product_state_max_bond_dimension=chi,
                           mps_log_data=True, max_parallel_threads=args.threads)
        qc = transpile(QuantumCircuit.from_qasm_str((DATA / f"{name}.qasm").read_text()), sim, optimization_level=0)
        print(aer_discarded(sim.run(qc, shots=shots, seed_simulator=7).result()))
        return
    wanted = args.rows.split(",")
    print(f"shots {args.shots}; ratio = ours / aer, {GOAL.text()}")
    print(f"{'circuit':<18}{'chi':>5}{'ours s':>9}{'aer s':>9}{'ratio':>7}  {'goal':<18}{'bond o/a':>10}"
          f"{'trunc ours':>12}{'trunc aer':>12}{'bit gap':>8}")
    for name, chi in ROWS:
        if name not in wanted:
            continue
        text = (DATA / f"{name}.qasm").read_text()
        ours = k.Circuit.from_qasm(text)
        # Aer 0.18 crashes when it logs the truncations of a circuit with resets: no log there.
        logged = "reset" not in text
        sim = AerSimulator(method="matrix_product_state", matrix_product_state_max_bond_dimension=chi,
                           max_parallel_threads=args.threads)
        qc = transpile(QuantumCircuit.from_qasm_str(text), sim, optimization_level=0)
        t_o, t_a = [], []
        for _ in range(args.repeats):  # interleaved; a first run over 20 s is not repeated
            t, r_o = timed(lambda: k.run(ours, shots=args.shots, backend="mps", max_bond_dim=chi, seed=7))
            t_o.append(t)
            t, r_a = timed(lambda: sim.run(qc, shots=args.shots, seed_simulator=7).result())
            t_a.append(t)
            if t_o[0] > 20:
                break
        t_o, t_a = statistics.median(t_o), statistics.median(t_a)
        counts_o = dict(r_o.counts())
        counts_a = {key.replace(" ", ""): v for key, v in r_a.get_counts().items()}
        bond_a = "-"  # Aer reports no bond dimensions for a sampled run
        ratio = t_o / t_a
        print(f"{name:<18}{chi:>5}{t_o:>9.3f}{t_a:>9.3f}{ratio:>7.2f}  {GOAL.verdict(ratio):<18}"
              f"{f'{r_o.mps_observed_max_bond_dim}/{bond_a}':>10}{r_o.mps_truncation_error_sum:>12.3e}"
              f"{aer_truncation(name, chi, 1) if logged else float('nan'):>12.3e}{marginal_gap(counts_o, counts_a):>8.3f}",
              flush=True)
        if name == "square_root_n18":
            # Amplitudes of the gates alone (resets of fresh qubits and measurements dropped).
            body = "\n".join(line for line in text.splitlines() if not line.startswith(("reset", "measure")))
            psi = np.asarray(k.run(k.Circuit.from_qasm(body), shots=0, backend="mps", max_bond_dim=chi).statevector())
            qs = QuantumCircuit.from_qasm_str(body)
            qs.save_statevector()
            ref = np.asarray(AerSimulator(method="statevector").run(transpile(qs, optimization_level=0)).result()
                             .get_statevector())
            print(f"  {name} gates only: max |amplitude difference| vs Aer = {np.max(np.abs(psi - ref)):.2e}")


if __name__ == "__main__":
    main()
