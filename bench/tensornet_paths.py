"""Contraction-path search: orvek_sim's optimisers against cotengra's HyperOptimizer and
opt_einsum's greedy on the amplitude networks of random 2-D grid circuits.

Run from the repository root with the benchmark environment (peers are never runtime or test
dependencies):

    .venv/bin/python -m venv .venv-bench && .venv-bench/bin/pip install numpy -r bench/requirements-peers.txt
    .venv-bench/bin/python bench/tensornet_paths.py            # full table
    .venv-bench/bin/python bench/tensornet_paths.py --quick    # two small rows

orvek_sim is imported from this environment if installed there, else from the worktree's .venv.
Every cost is recomputed here with one cost model (sum over steps of the product of the extents of
the union of the two operands' labels; width = log2 of the largest intermediate) and checked against
cotengra's own numbers. cotengra gets the same wall-clock budget as our "hyper" search took.
Timings are medians of --repeat runs; on a shared machine they are noisy, and the table says so.
"""

import argparse
import glob
import math
import os
import sys
import tempfile

from bench_util import at_most, median_time, timed

# With the same wall-clock budget, our hyper search should find a path no costlier than
# cotengra's (dF = log10 flops ours minus cotengra's ≤ 0) in no more time (t ratio ≤ 1).
FLOPS_GOAL = at_most(0.0)
TIME_GOAL = at_most(1.0)


def import_orvek():
    try:
        import orvek_sim.kelvo_python as k  # noqa: F401

        return k
    except ImportError:
        pass
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sites = glob.glob(os.path.join(root, ".venv", "lib", "python3*", "site-packages", "orvek_sim"))
    if not sites:
        sys.exit("orvek_sim not found: run ./scripts/setup.sh first")
    shim = tempfile.mkdtemp(prefix="orvek_bench_")
    os.symlink(sites[0], os.path.join(shim, "orvek_sim"))
    sys.path.insert(0, shim)
    import orvek_sim.kelvo_python as k

    return k


k = import_orvek()
import numpy as np  # noqa: E402


def grid_circuit(rows, cols, depth, seed):
    """Sycamore-style random circuit: per cycle a random single-qubit gate on every qubit, then
    CZ on one of four grid-coupler patterns. Returns the module circuit and the gate list."""
    rng = np.random.default_rng(seed)
    n = rows * cols
    c = k.Circuit(n)
    gates = []
    patterns = [(0, 1, 0), (0, 1, 1), (1, 0, 0), (1, 0, 1)]
    for d in range(depth):
        for q in range(n):
            choice = rng.integers(3)
            if choice == 0:
                c.sx(q)
            elif choice == 1:
                c.t(q)
            else:
                c.ry(float(rng.uniform(-3, 3)), q)
            gates.append((q,))
        dr, dc, parity = patterns[d % 4]
        for r in range(rows - dr):
            for col in range(cols - dc):
                if ((r if dr else col) % 2) != parity:
                    continue
                a, b = r * cols + col, (r + dr) * cols + col + dc
                c.cz(a, b)
                gates.append((a, b))
    return c, gates


def amplitude_network(n, gates):
    """The label sets of the amplitude network, built exactly as the module builds it."""
    sets = [[q] for q in range(n)]
    wire = list(range(n))
    nxt = n
    for qs in gates:
        outs = list(range(nxt, nxt + len(qs)))
        sets.append(outs + [wire[q] for q in qs])
        for p, q in enumerate(qs):
            wire[q] = outs[p]
        nxt += len(qs)
    sets += [[wire[q]] for q in range(n)]
    return sets


def ssa_cost(sets, ssa_path):
    slots = [list(s) for s in sets]
    total, widest = 0.0, 1
    for i, j in ssa_path:
        a, b = slots[i], slots[j]
        union = a + [x for x in b if x not in a]
        out = [x for x in union if (x in a) != (x in b)]
        total += 2.0 ** len(union)
        widest = max(widest, 2 ** len(out))
        slots[i] = slots[j] = None
        slots.append(out)
    return math.log10(total), math.log2(widest)


def linear_to_ssa(n, linear):
    ids = list(range(n))
    nxt = n
    ssa = []
    for pos in linear:
        i, j = sorted(pos)
        a, b = ids[i], ids[j]
        del ids[j]
        del ids[i]
        ssa.append((a, b))
        ids.append(nxt)
        nxt += 1
    return ssa


def marks(d_flops, t_ratio):
    """"  dF missed", "  t ratio missed", both, or "" when both goals are met."""
    missed = [name for name, goal, v in (("dF", FLOPS_GOAL, d_flops), ("t ratio", TIME_GOAL, t_ratio))
              if not goal.met(v)]
    return "  " + ", ".join(missed) + " missed" if missed else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--restarts", type=int, default=1, help="our hyper budget (restarts)")
    args = ap.parse_args()
    import cotengra as ctg
    import opt_einsum as oe

    cases = [(4, 5, 8), (5, 6, 12)] if args.quick else [(4, 5, 8), (5, 6, 12), (6, 7, 14), (6, 9, 20)]
    print(f"machine: {os.cpu_count()} cores, shared with other jobs (timings noisy); median of {args.repeat}")
    header = (f"{'circuit':>14} {'T':>5} | {'ours greedy':>17} {'ours hyper':>22} | {'oe greedy':>17} "
              f"{'cotengra hyper':>22} | {'dF(h-ctg)':>9} {'t ratio':>7}")
    print(header)
    print("-" * len(header))
    for rows, cols, depth in cases:
        n = rows * cols
        circuit, gates = grid_circuit(rows, cols, depth, seed=rows * 100 + depth)
        sets = amplitude_network(n, gates)
        size = {label: 2 for s in sets for label in s}
        inputs = [tuple(s) for s in sets]

        tg, (fg, wg) = median_time(lambda: k.tensornet_contraction_cost(circuit, optimizer="greedy"), args.repeat)
        plan = None

        def ours_hyper():
            nonlocal plan
            plan = k.tensornet_plan_with_path(circuit, optimizer="hyper", restarts=args.restarts, seed=1,
                                              max_slices=0)
            return plan

        th, _ = median_time(ours_hyper, args.repeat)
        fh, wh = ssa_cost(sets, plan["path"])
        assert abs(fh - plan["log10_total_flops"]) < 1e-9 and abs(wh - plan["log2_width_per_worker"]) < 1e-9

        to, oe_path = median_time(lambda: oe.paths.greedy(inputs, (), size), args.repeat)
        fo, wo = ssa_cost(sets, linear_to_ssa(len(sets), oe_path))

        def cotengra():
            opt = ctg.HyperOptimizer(max_time=th, max_repeats=10**6, parallel=False, progbar=False)
            return opt.search(inputs, (), size)

        tc, tree = timed(cotengra)
        fc, wc = ssa_cost(sets, linear_to_ssa(len(sets), tree.get_path()))
        # cotengra's own numbers agree with the shared cost model.
        assert abs(math.log10(float(tree.contraction_cost())) - fc) < 1e-6, (tree.contraction_cost(), fc)
        assert abs(float(tree.contraction_width()) - wc) < 1e-6
        name = f"{n}q d{depth}"
        print(f"{name:>14} {len(sets):>5} | {fg:7.2f} w{wg:<4.0f}{tg:5.2f}s {fh:7.2f} w{wh:<4.0f}{th:9.2f}s | "
              f"{fo:7.2f} w{wo:<4.0f}{to:5.2f}s {fc:7.2f} w{wc:<4.0f}{tc:9.2f}s | {fh - fc:+9.2f} {th / tc:7.2f}"
              f"{marks(fh - fc, th / tc)}")
        sys.stdout.flush()
    print("columns: log10 flops, w = log2 largest intermediate, median search seconds; "
          f"dF = ours hyper minus cotengra (log10 flops), {FLOPS_GOAL.text()}; "
          f"t ratio = our hyper time / cotengra time, {TIME_GOAL.text()}")


if __name__ == "__main__":
    main()
