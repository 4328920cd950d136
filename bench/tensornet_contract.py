"""Contraction time at an equal path: orvek_sim's amplitude contraction against quimb/cotengra
contracting the same network along the same path (numpy arrays, cotengra's contractor).

    .venv-bench/bin/python bench/tensornet_contract.py [--repeat 5]

The path comes from ``tensornet_plan_with_path`` (unsliced); both sides contract the amplitude
network of the same random grid circuit, and the amplitudes must agree. Times are medians of
--repeat runs in this one process; the machine is shared, so they are noisy. Our time includes
converting the circuit and building the network; quimb's time is the contraction alone.
"""

import argparse
import math

from bench_util import at_most, median_time
from tensornet_paths import grid_circuit, k, linear_to_ssa  # noqa: F401  (k: orvek_sim.kelvo_python)

import numpy as np

# ours / quimb at an equal path: no slower than the peer, though ours also builds the network.
GOAL = at_most(1.0)

R2 = 1 / math.sqrt(2)
SX = 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]])
T = np.diag([1, np.exp(1j * math.pi / 4)])
CZ = np.diag([1, 1, 1, -1]).astype(complex)


def ry(t):
    c, s = math.cos(t / 2), math.sin(t / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def network_arrays(circuit_ops, n, bits):
    """Label sets and arrays of the amplitude network, in the module's tensor order: a gate tensor
    has its output labels, then its input labels, first operand most significant."""
    sets, arrays = [], []
    wire = list(range(n))
    nxt = n
    for q in range(n):
        sets.append((q,))
        arrays.append(np.array([1, 0], dtype=complex))
    for qs, m in circuit_ops:
        kq = len(qs)
        outs = list(range(nxt, nxt + kq))
        sets.append(tuple(outs + [wire[q] for q in qs]))
        arrays.append(np.asarray(m, dtype=complex).reshape([2] * (2 * kq)))
        for p, q in enumerate(qs):
            wire[q] = outs[p]
        nxt += kq
    for q in range(n):
        sets.append((wire[q],))
        arrays.append(np.array([0, 1] if bits[q] else [1, 0], dtype=complex))
    return sets, arrays


def recorded_circuit(rows, cols, depth, seed):
    """The benchmark circuit of tensornet_paths, recorded with each gate's matrix."""
    rng = np.random.default_rng(seed)
    n = rows * cols
    c = k.Circuit(n)
    ops = []
    patterns = [(0, 1, 0), (0, 1, 1), (1, 0, 0), (1, 0, 1)]
    for d in range(depth):
        for q in range(n):
            choice = rng.integers(3)
            if choice == 0:
                c.sx(q)
                ops.append(((q,), SX))
            elif choice == 1:
                c.t(q)
                ops.append(((q,), T))
            else:
                t = float(rng.uniform(-3, 3))
                c.ry(t, q)
                ops.append(((q,), ry(t)))
        dr, dc, parity = patterns[d % 4]
        for r in range(rows - dr):
            for col in range(cols - dc):
                if ((r if dr else col) % 2) != parity:
                    continue
                a, b = r * cols + col, (r + dr) * cols + col + dc
                c.cz(a, b)
                ops.append(((a, b), CZ))
    return c, ops


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    import cotengra as ctg
    import quimb.tensor as qtn

    print("machine shared with other jobs (timings noisy); median of", args.repeat)
    print(f"{'circuit':>12} {'log10F':>7} {'w':>3} | {'ours s':>8} {'quimb s':>8} {'ours/quimb':>10} {'goal':<17}| "
          f"{'|diff|':>8}")
    for rows, cols, depth in [(4, 5, 8), (4, 5, 12), (5, 6, 8), (5, 6, 10)]:
        n = rows * cols
        circuit, ops = recorded_circuit(rows, cols, depth, seed=rows * 100 + depth)
        bits = [int(b) for b in np.random.default_rng(depth).integers(0, 2, n)]
        plan = k.tensornet_plan_with_path(circuit, optimizer="random-greedy", trials=8, seed=1, max_slices=0)
        path = plan["path"]
        sets, arrays = network_arrays(ops, n, bits)
        size = {label: 2 for s in sets for label in s}

        t_ours, ours = median_time(
            lambda: complex(*k.tensornet_amplitude_worker_with_plan(circuit, bits, path, [], 1, 0)), args.repeat)

        tree = ctg.ContractionTree.from_path(sets, (), size, ssa_path=path)
        tn = qtn.TensorNetwork([qtn.Tensor(a, inds=[str(i) for i in s]) for a, s in zip(arrays, sets)])
        t_quimb, theirs = median_time(
            lambda: complex(tn.contract(all, optimize=tree.get_path(), output_inds=())), args.repeat)
        # The same path in cotengra's cost model.
        assert abs(math.log10(float(tree.contraction_cost())) - plan["log10_total_flops"]) < 1e-6
        print(f"{n:>4}q d{depth:<5} {plan['log10_total_flops']:7.2f} {plan['log2_width_per_worker']:3.0f} | "
              f"{t_ours:8.4f} {t_quimb:8.4f} {t_ours / t_quimb:10.2f} {GOAL.verdict(t_ours / t_quimb):<17}| "
              f"{abs(ours - theirs):8.1e}")
        assert abs(ours - theirs) <= 1e-9 * max(1.0, abs(theirs))


if __name__ == "__main__":
    main()
