"""MPS on QASMBench circuits against Qiskit Aer's matrix_product_state method, in one process.

Rows: QV_n32, qugan_n39 and dnn_n33 at bond limit 64, square_root_n18 at 1024 (the files and the
suite's LICENSE and NOTICE are in bench/data/qasmbench/). Each row runs the file as written (its
measurements included) with the same number of shots on both simulators, ours and Aer interleaved;
Aer gets the circuit transpiled to its own gate set at optimisation level 0 (no gate is merged or
cancelled). Printed per row: seconds, ours/Aer with its goal, the largest bond and the truncation
error of each. Agreement: each circuit without its measurements, amplitudes against Aer's state
vector for square_root_n18; for every row the largest gap between the two runs' frequencies of a
1 on one classical bit (about 0.03 is sampling noise at a thousand shots).

    .venv-bench/bin/python bench/mps_qasmbench.py [--shots 1000] [--threads 2] [--rows QV_n32,dnn_n33]

Aer's truncation error is the sum of the discarded weights in its MPS log; Aer renormalises after
each truncation while we keep the norm, so the two agree only while they are small.
"""

import argparse
import pathlib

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
    ap.add_argument("--rows", default=",".join(name for name, _ in ROWS))
    args = ap.parse_args()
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
                           mps_log_data=logged, max_parallel_threads=args.threads)
        qc = transpile(QuantumCircuit.from_qasm_str(text), sim, optimization_level=0)
        t_o, r_o = timed(lambda: k.run(ours, shots=args.shots, backend="mps", max_bond_dim=chi, seed=7))
        t_a, r_a = timed(lambda: sim.run(qc, shots=args.shots, seed_simulator=7).result())
        counts_o = dict(r_o.counts())
        counts_a = {key.replace(" ", ""): v for key, v in r_a.get_counts().items()}
        bond_a = "-"  # Aer reports no bond dimensions for a sampled run
        ratio = t_o / t_a
        print(f"{name:<18}{chi:>5}{t_o:>9.3f}{t_a:>9.3f}{ratio:>7.2f}  {GOAL.verdict(ratio):<18}"
              f"{f'{r_o.mps_observed_max_bond_dim}/{bond_a}':>10}{r_o.mps_truncation_error_sum:>12.3e}"
              f"{aer_discarded(r_a) if logged else float('nan'):>12.3e}{marginal_gap(counts_o, counts_a):>8.3f}",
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
