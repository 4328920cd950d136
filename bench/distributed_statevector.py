"""One state vector on a local Dask cluster against the single-machine state vector, in one run.

For each row (qubits, workers) the same brickwork circuit (per layer a U3 with random angles on
every qubit, then CX on alternating neighbour pairs) runs once with ``kelvo_python.run`` and once
with ``distributed.run_statevector`` on a ``LocalCluster`` of that many single-threaded worker
processes, one chunk per worker; both sample 1000 shots with the same seed. The table shows the
wall times, the ratio distributed / single machine (the cost of the exchanges and of Dask's
scheduling; every process of this machine shares the same cores and memory bandwidth, so there is
no extra compute to gain here), whether the counts agree, and the planner's exchanges against
the lower bound (global qubits that some gate uses) and against swapping in and back out for every
gate on a global qubit, with the bytes the exchanges move.

    .venv/bin/python bench/distributed_statevector.py [--qubits 22 24 26] [--workers 2 4] [--depth 10]

Each exchange moves half of the state between workers (every chunk sends half of its amplitudes
to its partner and receives as much back): 2^(n-1) amplitudes, 8 (f32) or 16 (f64) bytes each.
"""

import argparse
import math

import numpy as np

from bench_util import at_most, median_time, timed

# distributed / single machine on one host: the exchanges cost about one extra pass over the
# state per exchange; within 3x of one process is the goal on a shared host.
GOAL = at_most(3.0)


def brickwork(k, n, depth, seed):
    rng = np.random.default_rng(seed)
    c = k.Circuit(n)
    for layer in range(depth):
        for q in range(n):
            c.u(*[float(a) for a in rng.uniform(-np.pi, np.pi, 3)], q)
        for q in range(layer % 2, n - 1, 2):
            c.cx(q, q + 1)
    c.measure_all()
    return c


def naive_exchanges(steps, n_local):
    # Swap a global qubit in for each gate that needs it and straight back out afterwards.
    return sum(2 * sum(1 for q in ops if q >= n_local) for kind, ops in steps if kind == "gate")


def main():
    import orvek_sim.kelvo_python as k
    from dask.distributed import Client, LocalCluster

    from orvek_sim import _chunks, _sv_chunks, distributed

    ap = argparse.ArgumentParser()
    ap.add_argument("--qubits", type=int, nargs="+", default=[22, 24, 26])
    ap.add_argument("--workers", type=int, nargs="+", default=[2, 4])
    ap.add_argument("--depth", type=int, default=10)
    ap.add_argument("--precision", default="f64")
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()

    rows = []
    for w in args.workers:
        with LocalCluster(n_workers=w, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, \
                Client(cluster) as client:
            for n in args.qubits:
                c = brickwork(k, n, args.depth, seed=n)
                t_one, one = median_time(lambda: k.run(c, shots=1000, seed=5, precision=args.precision), args.repeats)
                counts_one = one.counts()
                del one

                def dist():
                    r = distributed.run_statevector(c, client=client, chunks=w, shots=1000, seed=5,
                                                    precision=args.precision)
                    out = (r.counts(), dict(r.info))
                    r.close()
                    return out

                t_dist, (counts, info) = median_time(dist, args.repeats)
                steps = _chunks.Program(c.to_bytes()).steps()
                g = int(math.log2(w))
                plan = _sv_chunks.plan_chunked(steps, n, g)
                rows.append((n, w, t_one, t_dist, counts == counts_one, info, naive_exchanges(steps, n - g),
                             plan.lower_bound))
                print(f"{n} qubits, {w} workers: {t_dist:.2f} s vs {t_one:.2f} s", flush=True)

    print()
    print(f"brickwork depth {args.depth}, {args.precision}, 1000 shots, one chunk per worker")
    print("| qubits | workers | one machine s | distributed s | ratio | counts equal | exchanges | lower bound |"
          " naive | exchanged |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for n, w, t1, td, same, info, naive, lb in rows:
        gib = info["exchanged_bytes"] / 2**30
        print(f"| {n} | {w} | {t1:.2f} | {td:.2f} | {GOAL.show(td / t1)} | {same} | {info['exchanges']} | {lb} |"
              f" {naive} | {gib:.2f} GiB |")


if __name__ == "__main__":
    main()
