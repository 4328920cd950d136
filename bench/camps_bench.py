"""Clifford-augmented MPS against the plain MPS backend on near-Clifford echo circuits.

Each circuit is a random Clifford brickwork W (random one-qubit Cliffords, then CX/CZ/iSWAP/SWAP
on alternating neighbour pairs, `depth` layers), followed by W⁻¹, with `rotations` small-angle
Rz/Rx/Ry gates (|θ| ≤ 0.2) at random places in the whole sequence. The state in the middle is as
entangled as a random stabilizer state, which a plain MPS must carry through; the final state is
close to |0…0⟩, so the observable H = (1/n)·Σ_q Z_q has a value far from 0 that every rotation moves.

For every (n, rotations) the same circuit runs in one process on:
  camps off / fast / full   camps_expectation(..., max_bond_dim=B)
  mps                       run(..., backend="mps", max_bond_dim=B, shots=0).expectation(H)
The error is against the dense state vector where it fits (n ≤ --sv-max, default 22), otherwise
against the most accurate run: camps "full" with max_bond_dim=1024 and two sweeps, whose own
discarded weight is printed (0 up to rounding means it is exact). Times are medians of --repeat
runs (a single run when the first one takes longer than --long seconds); the ratio column is the
method's time over the plain MPS time on the same circuit. The machine this runs on may be shared,
so the absolute times are noisy; the ratios come from one run of one process.

    .venv/bin/python bench/camps_bench.py              # 30 and 60 qubits, 10/20/40 rotations
    .venv/bin/python bench/camps_bench.py --quick      # 20 and 30 qubits, 10/20 rotations
"""

import argparse

import numpy as np

import orvek_sim.kelvo_python as k
from bench_util import at_most, median_time

# Clifford gates go into the tableau, so on these near-Clifford circuits every CAMPS mode should
# run no slower than the plain MPS it is compared with.
GOAL = at_most(1.0)

ONE = ["h", "s", "sdg", "sx", "sxdg", "x", "z"]
TWO = ["cx", "cz", "iswap", "swap"]
# Inverses as gate lists (iSWAP† = iSWAP·(Z⊗Z)).
INVERSE = {"h": ["h"], "s": ["sdg"], "sdg": ["s"], "sx": ["sxdg"], "sxdg": ["sx"], "x": ["x"], "z": ["z"],
           "cx": ["cx"], "cz": ["cz"], "swap": ["swap"], "iswap": ["iswap", "z@0", "z@1"]}


def echo_circuit(n, depth, rotations, seed, angle=0.2):
    rng = np.random.default_rng(seed)
    forward = []
    for layer in range(depth):
        forward += [(ONE[rng.integers(len(ONE))], [q]) for q in range(n)]
        forward += [(TWO[rng.integers(len(TWO))], [q, q + 1]) for q in range(layer % 2, n - 1, 2)]
    ops = [(g, qs, []) for g, qs in forward]
    for g, qs in reversed(forward):
        for h in INVERSE[g]:
            ops.append(("z", [qs[int(h[-1])]], []) if "@" in h else (h, qs, []))
    places = sorted(int(p) for p in rng.choice(len(ops) + 1, rotations, replace=False))
    c = k.Circuit(n)
    j = 0
    for i in range(len(ops) + 1):
        while j < len(places) and places[j] == i:
            name = ["rz", "rx", "ry"][rng.integers(3)]
            getattr(c, name)(float(rng.uniform(-angle, angle)), int(rng.integers(n)))
            j += 1
        if i < len(ops):
            name, qs, a = ops[i]
            getattr(c, name)(*a, *qs)
    return c


def observable(n):
    return [([3 if q == i else 0 for q in range(n)], 1.0 / n, 0.0) for i in range(n)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qubits", type=int, nargs="*", default=[30, 60])
    ap.add_argument("--rotations", type=int, nargs="*", default=[10, 20, 40])
    ap.add_argument("--depth", type=int, default=30, help="brickwork layers of W (W⁻¹ has as many)")
    ap.add_argument("--bond", type=int, default=32, help="max_bond_dim of every compared run")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--long", type=float, default=20.0, help="a first run longer than this is not repeated")
    ap.add_argument("--sv-max", type=int, default=22)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    if args.quick:
        args.qubits, args.rotations = [20, 30], [10, 20]

    rows = []
    for n in args.qubits:
        for rot in args.rotations:
            c = echo_circuit(n, args.depth, rot, args.seed + 1000 * n + rot)
            h = observable(n)
            if n <= args.sv_max:
                ref = k.run(c, shots=0).expectation(h)
                ref_note = "state vector"
            else:
                ref, info = k.camps_expectation(c, h, max_bond_dim=1024, disentangle="full", disentangle_sweeps=2)
                ref_note = f"camps full χ≤1024 (bond {int(info['observed_max_bond_dim'])}, discarded {info['truncation_error_sum']:.1e})"
            results = {}
            for mode in ["off", "fast", "full"]:
                t, (v, info) = median_time(
                    lambda: k.camps_expectation(c, h, max_bond_dim=args.bond, disentangle=mode), args.repeat, args.long)
                results[f"camps {mode}"] = (t, v, int(info["observed_max_bond_dim"]), info["truncation_error_sum"],
                                            int(info["n_disentanglers"]))

            def plain():
                r = k.run(c, shots=0, backend="mps", max_bond_dim=args.bond)
                return r.expectation(h), r

            t, (v, r) = median_time(plain, args.repeat, args.long)
            results["mps"] = (t, v, r.mps_observed_max_bond_dim, r.mps_truncation_error_sum, None)
            t_mps = results["mps"][0]
            for name, (t, v, bond, disc, dis) in results.items():
                rows.append((n, rot, name, abs(v - ref), t, t / t_mps, bond, disc, dis, ref_note))
            print(f"# n={n} rotations={rot}: reference {ref:.12f} from {ref_note}", flush=True)

    print()
    print(f"max_bond_dim = {args.bond} for every compared run; depth {args.depth} (+{args.depth} inverse); "
          f"times: median of {args.repeat} (single run when over {args.long:g} s); "
          f"time / mps of every camps mode: {GOAL.text()}")
    print()
    print("| qubits | rotations | method | abs. error | time (s) | time / mps | goal | max bond | discarded weight "
          "| disentanglers |")
    print("|---:|---:|---|---:|---:|---:|---|---:|---:|---:|")
    for n, rot, name, err, t, ratio, bond, disc, dis, _ in rows:
        bond_s = "—" if bond is None else str(bond)
        disc_s = "—" if disc is None else f"{disc:.1e}"
        dis_s = "—" if dis is None else str(dis)
        goal_s = "—" if name == "mps" else GOAL.verdict(ratio)
        print(f"| {n} | {rot} | {name} | {err:.1e} | {t:.3f} | {ratio:.3f} | {goal_s} | {bond_s} | {disc_s} "
              f"| {dis_s} |")


if __name__ == "__main__":
    main()
