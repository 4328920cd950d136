"""Encoding speed of a 10^6-instruction circuit, and run_shots on a local Dask cluster.

The first half times Circuit.to_bytes / Circuit.from_bytes / pickle of a circuit of 10^6 instructions
(gates with parameters, noise, measurements) against two baselines measured in the same run: a
plain in-memory copy (copy.copy, the C++ deep copy) and the OpenQASM text round trip (to_qasm /
from_qasm) of the same circuit without its noise (OpenQASM cannot carry noise).

The second half times run_shots(chunks=2) on a LocalCluster of 2 single-threaded worker processes against
one run() of the same shots (the baseline), for a trajectory-heavy noisy circuit, excluding the
cluster start-up (reported on its own line).

Each time is the median of --repeats runs. Usage:
    .venv/bin/python bench/serialize_roundtrip.py [--instructions 1000000] [--repeats 5]
"""

import argparse
import copy
import math
import pickle
import time

import orvek_sim.kelvo_python as k
from bench_util import at_most, median_time

# Encoding or decoding a circuit (bytes or pickle) should cost no more than copying it in memory.
COPY_GOAL = at_most(1.0)
# run_shots on two workers should take no longer than one run() of the same shots.
DASK_GOAL = at_most(1.0)


def big_circuit(n_instructions, noise=True):
    c = k.Circuit(20)
    dep = k.NoiseChannel.depolarizing(0.01)
    custom = k.NoiseChannel.custom([[[(math.sqrt(0.9), 0), (0, 0)], [(0, 0), (math.sqrt(0.9), 0)]],
                                    [[(0, 0), (math.sqrt(0.1), 0)], [(math.sqrt(0.1), 0), (0, 0)]]])
    i = 0
    while i < n_instructions:
        q = i % 20
        c.rx(0.001 * i, q)
        c.cx(q, (q + 1) % 20)
        c.h(q)
        c.u(0.1, 0.2 * q, 0.3, q)
        if noise:
            c.add_noise(dep, q)
            c.add_noise(custom, (q + 3) % 20)
        else:
            c.rz(0.5, q)
            c.t(q)
        c.cp(0.25, q, (q + 7) % 20)
        c.measure(q, q)
        i += 8
    return c


def part1(n, repeats):
    c = big_circuit(n)
    nested = big_circuit(n, noise=False)
    rows = []
    t_copy, _ = median_time(lambda: copy.copy(c), repeats)
    t_enc, data = median_time(c.to_bytes, repeats)
    t_dec, back = median_time(lambda: k.Circuit.from_bytes(data), repeats)
    assert back.to_bytes() == data
    t_pdump, pdata = median_time(lambda: pickle.dumps(c, protocol=5), repeats)
    t_pload, _ = median_time(lambda: pickle.loads(pdata), repeats)
    t_qout, qasm = median_time(nested.to_qasm, max(1, repeats // 2))
    t_qin, _ = median_time(lambda: k.Circuit.from_qasm(qasm), max(1, repeats // 2))
    rows.append(("copy.copy (baseline)", t_copy, None))
    rows.append(("to_bytes", t_enc, len(data)))
    rows.append(("from_bytes", t_dec, len(data)))
    rows.append(("pickle.dumps (protocol 5)", t_pdump, len(pdata)))
    rows.append(("pickle.loads", t_pload, len(pdata)))
    rows.append(("to_qasm (no noise)", t_qout, len(qasm.encode())))
    rows.append(("from_qasm (no noise)", t_qin, len(qasm.encode())))
    print(f"\n{len(c.instructions_nested())} + noise = {n} instructions, median of {repeats}")
    print(f"{'operation':28} {'seconds':>9} {'x copy':>8} {'bytes':>12}  goal")
    for name, t, size in rows:
        goal = COPY_GOAL.verdict(t / t_copy) if name.startswith(("to_bytes", "from_bytes", "pickle")) else ""
        print(f"{name:28} {t:9.4f} {t / t_copy:8.2f} {size if size is not None else '':>12}  {goal}".rstrip())


def noisy_workload():
    c = k.Circuit(14)
    dep = k.NoiseChannel.depolarizing(0.02)
    for layer in range(6):
        for q in range(14):
            c.ry(0.3 + 0.1 * layer, q)
            c.add_noise(dep, q)
        for q in range(0, 13, 2 - layer % 2):
            c.cx(q, q + 1)
    c.measure_all()
    return c


def part2(repeats, shots):
    from dask.distributed import Client, LocalCluster

    from orvek_sim import distributed

    c = noisy_workload()
    t_single, single = median_time(lambda: k.run(c, shots=shots, seed=1).counts(), repeats)
    t0 = time.perf_counter()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster) as client:
            t_start = time.perf_counter() - t0
            distributed.run_shots(c, 4, 1, 2, client=client)  # warm the workers (imports)
            t_dist, merged = median_time(lambda: distributed.run_shots(c, shots, 1, 2, client=client), repeats)
    assert sum(merged.values()) == sum(single.values()) == shots
    print(f"\nrun_shots: 14 qubits, noisy (one trajectory per shot), {shots} shots, median of {repeats}")
    print(f"{'operation':40} {'seconds':>9} {'x run':>8}  goal")
    print(f"{'one run() (baseline)':40} {t_single:9.3f} {1.0:8.2f}")
    print(f"{'run_shots, 2 chunks, 2 workers':40} {t_dist:9.3f} {t_dist / t_single:8.2f}  "
          f"{DASK_GOAL.verdict(t_dist / t_single)}")
    print(f"{'LocalCluster start-up (once)':40} {t_start:9.3f} {t_start / t_single:8.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--instructions", type=int, default=1_000_000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--shots", type=int, default=2000)
    ap.add_argument("--skip-dask", action="store_true")
    a = ap.parse_args()
    part1(a.instructions, a.repeats)
    if not a.skip_dask:
        part2(a.repeats, a.shots)


if __name__ == "__main__":
    main()
