"""MPS benchmark against Qiskit Aer's matrix_product_state method, in one process.

Circuits: 1-D brickwork random circuits (a random U on every qubit, then CX on alternating
neighbour pairs) of 50 and 100 qubits, depth 20, bond limits 16, 32, 64; and a 2-D-like circuit (a
6 x 6 grid numbered row by row, CZ on horizontal and vertical grid neighbours, so vertical bonds
span 6 sites of the line), depth 8. For each case: wall time (median of the repeats, ours and Aer
interleaved), final bond dimensions and truncation error, and the ratios ours/Aer.

Aer is a benchmark-only dependency: install it into a separate environment, e.g.

    python3 -m venv .venv-bench
    .venv-bench/bin/pip install -r bench/requirements-peers.txt
    .venv/bin/pip wheel --no-build-isolation --no-deps -w build/wheel .
    .venv-bench/bin/pip install build/wheel/orvek_sim-*.whl
    .venv-bench/bin/python bench/mps_vs_aer.py [--repeats 3] [--quick]

Aer's truncation error is the sum of the discarded weights in its MPS log; Aer renormalises after
each truncation while we keep the norm (our sum is of weights cut from a state whose norm falls),
so the two sums agree only while they are small. Aer's bond dimensions come from the saved MPS.
"""

import argparse
import math
import statistics

import numpy as np
import orvek_sim.kelvo_python as k
from bench_util import at_most, timed
from qiskit import QuantumCircuit
from qiskit_aer import AerSimulator

# ours / Aer's matrix_product_state at the same bond limit: no slower than the peer.
GOAL = at_most(1.0)


def brickwork(n, depth, seed):
    rng = np.random.default_rng(seed)
    ops = []
    for layer in range(depth):
        for q in range(n):
            ops.append(("u", [float(a) for a in rng.uniform(-math.pi, math.pi, 3)], [q]))
        for q in range(layer % 2, n - 1, 2):
            ops.append(("cx", [], [q, q + 1]))
    return n, ops


def grid(rows, cols, depth, seed):
    rng = np.random.default_rng(seed)
    n = rows * cols
    ops = []
    for layer in range(depth):
        for q in range(n):
            ops.append(("u", [float(a) for a in rng.uniform(-math.pi, math.pi, 3)], [q]))
        if layer % 2 == 0:  # horizontal neighbours, alternating columns
            pairs = [(r * cols + c, r * cols + c + 1) for r in range(rows) for c in range((layer // 2) % 2, cols - 1, 2)]
        else:  # vertical neighbours: distance `cols` on the line
            pairs = [(r * cols + c, (r + 1) * cols + c) for r in range((layer // 2) % 2, rows - 1, 2) for c in range(cols)]
        for a, b in pairs:
            ops.append(("cz", [], [a, b]))
    return n, ops


def ours_circuit(n, ops):
    c = k.Circuit(n)
    for name, params, qubits in ops:
        getattr(c, name)(*params, *qubits)
    return c


def aer_circuit(n, ops):
    qc = QuantumCircuit(n)
    for name, params, qubits in ops:
        getattr(qc, name)(*params, *qubits)
    qc.save_matrix_product_state()
    return qc


def run_ours(c, chi):
    r = k.run(c, shots=0, backend="mps", max_bond_dim=chi)
    return r.mps_observed_max_bond_dim, r.mps_truncation_error_sum


def aer_discarded(result):
    """Sum of the discarded weights in Aer's MPS log ("discarded_value=0.5, I0:cx on qubits 0,1, ...")."""
    log = str(result.results[0].metadata.get("MPS_log_data", ""))
    total = 0.0
    for part in log.split("discarded_value=")[1:]:
        total += float(part.split(",")[0])
    return total


def run_aer(sim, qc):
    result = sim.run(qc, shots=1).result()
    tensors = result.data(0)["matrix_product_state"]
    bonds = [len(lam) for lam in tensors[1]]
    return max(bonds) if bonds else 1, aer_discarded(result)


def agreement():
    """Largest amplitude difference between ours and Aer on an exact 10-qubit brickwork circuit."""
    n, ops = brickwork(10, 6, seed=3)
    ours = np.asarray(k.run(ours_circuit(n, ops), shots=0, backend="mps").statevector())
    qc = QuantumCircuit(n)
    for name, params, qubits in ops:
        getattr(qc, name)(*params, *qubits)
    qc.save_statevector()
    theirs = np.asarray(AerSimulator(method="matrix_product_state").run(qc, shots=1).result().get_statevector())
    return float(np.max(np.abs(ours - theirs)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="50 qubits and chi 16/32 only")
    args = ap.parse_args()
    print(f"agreement with Aer (exact 10-qubit brickwork): max |amplitude difference| = {agreement():.2e}")
    cases = []
    for n in ([50] if args.quick else [50, 100]):
        for chi in ([16, 32] if args.quick else [16, 32, 64]):
            cases.append((f"brickwork n={n} d=20", brickwork(n, 20, seed=n), chi))
    cases.append(("grid 6x6 d=8", grid(6, 6, 8, seed=1), 32))
    print(f"ratio = ours / aer, {GOAL.text()}")
    print(f"{'case':<24}{'chi':>4}{'ours s':>9}{'aer s':>9}{'ratio':>7}  {'goal':<18}{'bond o/a':>10}{'trunc ours':>12}"
          f"{'trunc aer':>12}")
    for label, (n, ops), chi in cases:
        ours = ours_circuit(n, ops)
        qc = aer_circuit(n, ops)
        sim = AerSimulator(method="matrix_product_state", matrix_product_state_max_bond_dimension=chi,
                           mps_log_data=True)
        t_ours, t_aer = [], []
        for _ in range(args.repeats):
            t, (bond_o, trunc_o) = timed(lambda: run_ours(ours, chi))
            t_ours.append(t)
            t, (bond_a, trunc_a) = timed(lambda: run_aer(sim, qc))
            t_aer.append(t)
        mo, ma = statistics.median(t_ours), statistics.median(t_aer)
        print(f"{label:<24}{chi:>4}{mo:>9.3f}{ma:>9.3f}{mo / ma:>7.2f}  {GOAL.verdict(mo / ma):<18}"
              f"{f'{bond_o}/{bond_a}':>10}"
              f"{trunc_o:>12.3e}{trunc_a:>12.3e}", flush=True)


if __name__ == "__main__":
    main()
