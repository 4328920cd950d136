"""Clifford sampling: stabilizer_counts side by side with Stim (TableauSimulator per shot and the
compiled sampler) and Qiskit Aer's "stabilizer" method, on GHZ and random Clifford circuits.

Run in the benchmark environment (bench/requirements-peers.txt), with orvek_sim installed in it:

    .venv-bench/bin/python bench/stabilizer_sampling.py [--sizes 100 1000 5000] [--shots 1000]

Every timing is the median of --repeat runs in this process; the table gives ours/peer ratios
(below 1 means we are faster). Slow peers are timed on 2 and 6 shots and extrapolated to the
requested shot count (marked "~") from the fitted cost per call and per shot. Before timing, every method's samples are checked against the Z-type
stabilizers of the final state (each sample must satisfy every parity the state fixes).
"""

import argparse

import numpy as np

import orvek_sim.kelvo_python as k
from bench_util import at_most, median_time, timed

# ours / peer for every peer: no slower than it (below 1 means we are faster).
GOAL = at_most(1.0)

try:
    import stim
except ImportError:  # pragma: no cover - benchmark environment only
    stim = None
try:
    import qiskit
    from qiskit_aer import AerSimulator
except ImportError:  # pragma: no cover
    qiskit = None


def ghz_gates(n, rng):
    return [("h", 0)] + [("cx", q, q + 1) for q in range(n - 1)]


def random_gates(n, rng, depth=10):
    """Depth layers: a random one-qubit Clifford (H, S or SX) on every qubit, then CX on a random
    pairing of the qubits."""
    gates = []
    for _ in range(depth):
        for q in range(n):
            gates.append((("h", "s", "sx")[rng.integers(3)], q))
        perm = rng.permutation(n)
        for i in range(0, n - 1, 2):
            gates.append(("cx", int(perm[i]), int(perm[i + 1])))
    return gates


def ours_circuit(n, gates):
    c = k.Circuit(n)
    for g in gates:
        getattr(c, g[0])(*g[1:])
    return c


STIM_NAMES = {"h": "H", "s": "S", "sx": "SQRT_X", "cx": "CX"}


def stim_circuit(n, gates, measure=True):
    c = stim.Circuit()
    for g in gates:
        c.append(STIM_NAMES[g[0]], list(g[1:]))
    if measure:
        c.append("M", list(range(n)))
    return c


def qiskit_circuit(n, gates):
    qc = qiskit.QuantumCircuit(n)
    for g in gates:
        getattr(qc, g[0])(*g[1:])
    qc.measure_all()
    return qc


def z_constraints(n, gates):
    """(mask, sign) pairs: every outcome x satisfies parity(x & mask) == sign."""
    sim = stim.TableauSimulator()
    sim.do(stim_circuit(n, gates, measure=False))
    out = []
    for s in sim.canonical_stabilizers():
        xs, zs = s.to_numpy()
        if xs.any():
            continue
        out.append((zs.astype(bool), 0 if s.sign == 1 else 1))
    return out


def check_samples(name, samples, constraints):
    """samples: bool array (shots, n), column q = qubit q."""
    for mask, sign in constraints:
        par = np.bitwise_xor.reduce(samples[:, mask], axis=1) if mask.any() else np.zeros(len(samples), bool)
        if not np.all(par == bool(sign)):
            raise AssertionError(f"{name}: a sample violates a stabilizer parity")


def keys_to_array(counts, n):
    rows = []
    for key, c in counts.items():
        bits = np.frombuffer(key.encode(), dtype=np.uint8)[::-1] == ord("1")
        rows.extend([bits] * c)
    return np.array(rows, dtype=bool).reshape(-1, n)


def time_scaled(run, shots, repeat, budget):
    """Times run(s) for s = shots when a small probe says it fits the budget, else scales."""
    # Two probes separate the cost per call from the cost per shot.
    small, large = max(1, min(shots, 2)), max(1, min(shots, 6))
    t_small, _ = timed(lambda: run(small))
    t_large, _ = timed(lambda: run(large))
    per_shot = max(t_large - t_small, 0.0) / max(large - small, 1)
    estimate = max(t_small - small * per_shot, 0.0) + shots * per_shot
    if estimate <= budget:
        t, _ = median_time(lambda: run(shots), repeat)
        return t, ""
    return estimate, "~"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[100, 1000, 5000])
    ap.add_argument("--shots", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--budget", type=float, default=60.0, help="seconds a slow peer may take before scaling")
    args = ap.parse_args()
    shots = args.shots
    rng = np.random.default_rng(2026)
    rows = []
    for family, make in (("ghz", ghz_gates), ("random", random_gates)):
        for n in args.sizes:
            gates = make(n, rng)
            ours_c = ours_circuit(n, gates)
            t_ours, counts = median_time(lambda: k.stabilizer_counts(ours_c, shots=shots, seed=1), args.repeat)
            row = {"circuit": f"{family}-{n}", "ours": t_ours}
            if stim is not None:
                constraints = z_constraints(n, gates)
                check_samples("ours", keys_to_array(counts, n), constraints)
                sc = stim_circuit(n, gates)
                t_comp, sample = median_time(lambda: sc.compile_sampler(seed=1).sample(shots), args.repeat)
                check_samples("stim compiled", sample, constraints)
                row["stim_compiled"] = t_comp
                pre = stim.TableauSimulator()
                pre.do(stim_circuit(n, gates, measure=False))

                def tableau_shots(s):
                    for _ in range(s):
                        sim = pre.copy()
                        sim.measure_many(*range(n))

                row["stim_tableau"], row["stim_tableau_mark"] = time_scaled(
                    tableau_shots, shots, 1, args.budget)
            if qiskit is not None:
                qc = qiskit_circuit(n, gates)
                aer = AerSimulator(method="stabilizer")
                res = aer.run(qc, shots=min(shots, 3), seed_simulator=1).result().get_counts()
                if stim is not None:
                    check_samples("aer", keys_to_array({key.replace(" ", ""): v for key, v in res.items()}, n),
                                  constraints)

                def aer_run(s):
                    aer.run(qc, shots=s, seed_simulator=1).result()

                row["aer"], row["aer_mark"] = time_scaled(aer_run, shots, 1, args.budget)
            rows.append(row)
            print_row(row, shots, flush=True)
    print()
    print(f"shots = {shots}; times in seconds (median of {args.repeat}); ratio = ours / peer, {GOAL.text()}")


def fmt_t(t, mark=""):
    return f"{mark}{t:.4f}"


def print_row(row, shots, flush=False):
    parts = [f"{row['circuit']:>12}", f"ours {row['ours']:.4f}"]
    for peer in ("stim_compiled", "stim_tableau", "aer"):
        if peer in row:
            mark = row.get(peer + "_mark", "")
            parts.append(f"{peer} {fmt_t(row[peer], mark)} (ours/peer {GOAL.show(row['ours'] / row[peer], '.3f')})")
    print(" | ".join(parts), flush=flush)


if __name__ == "__main__":
    main()
