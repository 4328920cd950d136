"""Clifford+T: amplitude time per method (direct 2^t expansion against low-rank 2^⌈t/2⌉) on a
40-qubit circuit with t = 10, 16, 20, and sampling side by side with Qiskit Aer's
"extended_stabilizer" method.

    .venv-bench/bin/python bench/clifford_t_amplitude.py [--qubits 40] [--t 10 16 20] [--shots 1000]

Times are medians of --repeat runs in this process; ratios are low_rank/direct and ours/Aer. The
two amplitude methods must agree (checked); for sampling both must give the same single-qubit
marginals up to sampling error (the largest difference is printed).
"""

import argparse

import numpy as np

import orvek_sim.kelvo_python as k
from bench_util import at_most, median_time, timed

# low_rank expands 2^⌈t/2⌉ stabilizer terms where direct expands 2^t, so it should be the faster.
LOW_RANK_GOAL = at_most(1.0)
# ours / Aer's extended_stabilizer: no slower than the peer.
AER_GOAL = at_most(1.0)

try:
    import qiskit
    from qiskit_aer import AerSimulator
except ImportError:  # pragma: no cover - benchmark environment only
    qiskit = None


def gates(n, t, rng, layers=6):
    """Layers of H/S on every qubit and CX on a random pairing; t T gates on random qubits
    spread over the layers."""
    out = []
    for _ in range(layers):
        for q in range(n):
            out.append((("h", "s")[rng.integers(2)], q))
        perm = rng.permutation(n)
        for i in range(0, n - 1, 2):
            out.append(("cx", int(perm[i]), int(perm[i + 1])))
    for _ in range(t):
        out.insert(int(rng.integers(len(out) // 4, len(out) + 1)), ("t", int(rng.integers(n))))
    return out


def ours(n, gl, measure=False):
    c = k.Circuit(n)
    for g in gl:
        getattr(c, g[0])(*g[1:])
    if measure:
        c.measure_all()
    return c


def marginals(counts, n):
    total = sum(counts.values())
    p = np.zeros(n)
    for key, c in counts.items():
        bits = np.frombuffer(key.replace(" ", "").encode(), dtype=np.uint8)[::-1] == ord("1")
        p += bits * c
    return p / total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qubits", type=int, default=40)
    ap.add_argument("--t", type=int, nargs="+", default=[10, 16, 20])
    ap.add_argument("--shots", type=int, default=1000)
    ap.add_argument("--sample-t", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    n = args.qubits
    rng = np.random.default_rng(40)
    print(f"amplitudes, {n} qubits (seconds, median of {args.repeat})")
    for t in args.t:
        gl = gates(n, t, rng)
        c = ours(n, gl)
        # A basis state with a non-zero amplitude: one MCMC sample (its chain starts on the support).
        key = next(iter(k.clifford_t_sample(c, shots=1, burn_in=0, chains=1, seed=1)[0]))
        x = [int(ch) for ch in reversed(key)]
        t_fast, a_fast = median_time(lambda: k.clifford_t_amplitude(c, x), args.repeat)
        t_low, a_low = median_time(lambda: k.clifford_t_amplitude(c, x, low_rank=True), args.repeat)
        diff = abs(complex(*a_fast) - complex(*a_low))
        print(f"  t={t:>2}: direct {t_fast:.4f}  low_rank {t_low:.4f}  "
              f"low_rank/direct {LOW_RANK_GOAL.show(t_low / t_fast, '.3f')}  "
              f"|amplitude| {abs(complex(*a_fast)):.3e}  |difference| {diff:.1e}")
    if qiskit is None:
        return
    print(f"sampling, {n} qubits, t={args.sample_t}, {args.shots} shots")
    gl = gates(n, args.sample_t, rng)
    c = ours(n, gl)
    t_ours, (counts, r_hat) = timed(lambda: k.clifford_t_sample(c, shots=args.shots, seed=1))
    qc = qiskit.QuantumCircuit(n)
    for g in gl:
        getattr(qc, g[0])(*g[1:])
    qc.measure_all()
    aer = AerSimulator(method="extended_stabilizer")
    t_aer, res = timed(lambda: aer.run(qc, shots=args.shots, seed_simulator=1).result().get_counts())
    gap = np.max(np.abs(marginals(counts, n) - marginals(res, n)))
    print(f"  ours {t_ours:.3f} s (r_hat {r_hat})  aer extended_stabilizer {t_aer:.3f} s  ours/aer "
          f"{AER_GOAL.show(t_ours / t_aer, '.3f')}  largest single-qubit marginal difference {gap:.3f}")


if __name__ == "__main__":
    main()
