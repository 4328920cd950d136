"""GPU state vector ("wgpu") against the CPU state vector (single precision) on the same circuits.

On a machine without a GPU the adapter is Mesa's software Vulkan driver, so this measures the
plumbing (uploads, read-backs, passes, bind groups, trajectories), not GPU arithmetic:

  per-gate overhead   static circuits of increasing depth; the slope of time over gate count
  per-shot overhead   a circuit with a mid-circuit measurement and a reset (GPU-resident route);
                      the slope of time over shot count

Every figure is a median of repeated runs, and each GPU time is reported as a ratio to the CPU
time measured in the same process right next to it. Usage: python bench/wgpu_overhead.py [repeats]
"""

import os
import sys
import tempfile

import numpy as np

from bench_util import at_most, median_time

os.environ.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp(prefix="orvek-xdg-"))

import orvek_sim.kelvo_python as k  # noqa: E402

# wgpu / cpu f32: no slower than the CPU state vector on a real GPU; on a software adapter
# (lavapipe) the GPU path is expected to miss it.
GOAL = at_most(1.0)

SINGLE = ["h", "x", "s", "t", "sx"]
ROTATION = ["rx", "ry", "rz"]
TWO = ["cx", "cz", "swap", "rzz"]


def random_static(n, depth, seed):
    rng = np.random.default_rng(seed)
    c = k.Circuit(n)
    for _ in range(depth):
        kind = rng.integers(3)
        if kind == 0:
            getattr(c, SINGLE[rng.integers(len(SINGLE))])(int(rng.integers(n)))
        elif kind == 1:
            getattr(c, ROTATION[rng.integers(len(ROTATION))])(float(rng.uniform(-3, 3)), int(rng.integers(n)))
        else:
            a, b = (int(q) for q in rng.choice(n, 2, replace=False))
            name = TWO[rng.integers(len(TWO))]
            if name == "rzz":
                c.rzz(float(rng.uniform(-3, 3)), a, b)
            else:
                getattr(c, name)(a, b)
    return c


def measured(n, depth, seed):
    c = random_static(n, depth, seed)
    c.measure(0, 0)
    c.reset(0)
    c.h(0)
    c.measure(1, 1)
    return c


def pair(c, shots, repeats):
    gpu, _ = median_time(lambda: k.run(c, shots=shots, seed=1, backend="wgpu"), repeats)
    cpu, _ = median_time(lambda: k.run(c, shots=shots, seed=1, backend="statevector", precision="f32"), repeats)
    return gpu, cpu


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    warm = random_static(4, 8, 0)
    k.run(warm, shots=1, backend="wgpu")  # device, pipelines and their first compilation
    k.run(measured(4, 8, 0), shots=2, backend="wgpu")
    print(f"median of {repeats} runs; times in ms; ratio = wgpu / cpu f32 (same process), {GOAL.text()}")

    print("\nper-gate overhead (static route, shots=0)")
    print(f"{'n':>3} {'gates':>6} {'wgpu':>9} {'cpu':>9} {'ratio':>7}  goal")
    for n in (12, 18, 20):
        rows = []
        for depth in (10, 100, 1000):
            gpu, cpu = pair(random_static(n, depth, n * 1000 + depth), 0, repeats)
            rows.append((depth, gpu, cpu))
            print(f"{n:>3} {depth:>6} {gpu * 1e3:>9.2f} {cpu * 1e3:>9.2f} {gpu / cpu:>7.2f}  {GOAL.verdict(gpu / cpu)}")
        slope_gpu = (rows[-1][1] - rows[0][1]) / (rows[-1][0] - rows[0][0])
        slope_cpu = (rows[-1][2] - rows[0][2]) / (rows[-1][0] - rows[0][0])
        print(f"    per gate: wgpu {slope_gpu * 1e6:.1f} µs, cpu {slope_cpu * 1e6:.1f} µs")

    print("\nper-shot overhead (GPU-resident route: mid-circuit measurement and reset, 50 gates)")
    print(f"{'n':>3} {'shots':>6} {'wgpu':>9} {'cpu':>9} {'ratio':>7}  goal")
    for n in (8, 14):
        c = measured(n, 50, n)
        rows = []
        for shots in (1, 10, 100):
            gpu, cpu = pair(c, shots, repeats)
            rows.append((shots, gpu, cpu))
            print(f"{n:>3} {shots:>6} {gpu * 1e3:>9.2f} {cpu * 1e3:>9.2f} {gpu / cpu:>7.2f}  {GOAL.verdict(gpu / cpu)}")
        slope_gpu = (rows[-1][1] - rows[0][1]) / (rows[-1][0] - rows[0][0])
        slope_cpu = (rows[-1][2] - rows[0][2]) / (rows[-1][0] - rows[0][0])
        print(f"    per shot: wgpu {slope_gpu * 1e3:.2f} ms, cpu {slope_cpu * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
