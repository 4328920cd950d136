"""GPU MPS ("wgpu_mps") against the CPU MPS method in single precision, and gpu=True tensor-network
state vectors against the CPU contraction, on the same circuits in the same process.

On a machine without a GPU the adapter is Mesa's software Vulkan driver (lavapipe), so the GPU
figures measure the plumbing plus CPU-emulated kernels, not GPU arithmetic. Every figure is a
median of repeated runs; ratios are GPU time / CPU time. Usage: python bench/wgpu_mps.py [repeats]
"""

import os
import sys
import tempfile

import numpy as np

from bench_util import at_most, median_time

os.environ.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp(prefix="orvek-xdg-"))

import orvek_sim.kelvo_python as k  # noqa: E402

# GPU time / CPU time at the same precision: no slower than the CPU on a real GPU; on a software
# adapter (lavapipe) the GPU path is expected to miss it.
GOAL = at_most(1.0)


def brick(n, depth, seed):
    rng = np.random.default_rng(seed)
    c = k.Circuit(n)
    for d in range(depth):
        for q in range(n):
            c.u(*[float(a) for a in rng.uniform(-3, 3, 3)], q)
        for q in range(d % 2, n - 1, 2):
            c.cx(q, q + 1)
    return c


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    k.run(brick(4, 4, 0), shots=0, backend="wgpu_mps")  # device and pipelines
    print(f"ratio = GPU time / CPU time, {GOAL.text()}")
    print("MPS: n, depth, max_bond_dim | cpu f32 s | wgpu_mps s | ratio | max |Δamp| | goal")
    for n, depth, chi in [(12, 8, 16), (16, 10, 32), (20, 12, 64)]:
        c = brick(n, depth, n)
        kw = dict(shots=0, max_bond_dim=chi)
        cpu, _ = median_time(lambda: k.run(c, backend="mps", precision="f32", **kw), repeats)
        gpu, _ = median_time(lambda: k.run(c, backend="wgpu_mps", **kw), repeats)
        a = np.asarray(k.run(c, backend="mps", precision="f32", **kw).statevector())
        b = np.asarray(k.run(c, backend="wgpu_mps", **kw).statevector())
        print(f"{n:3d} {depth:3d} {chi:4d} | {cpu:9.4f} | {gpu:10.4f} | {gpu / cpu:5.2f} | "
              f"{np.max(np.abs(a - b)):.1e} | {GOAL.verdict(gpu / cpu)}")
    print("tensornet_run: n, depth | cpu s | gpu=True s | ratio | max |Δamp| | goal")
    for n, depth in [(12, 12), (16, 12), (18, 10)]:
        c = brick(n, depth, 100 + n)
        cpu, _ = median_time(lambda: k.tensornet_run(c, optimizer="greedy"), repeats)
        gpu, _ = median_time(lambda: k.tensornet_run(c, optimizer="greedy", gpu=True), repeats)
        a = np.asarray(k.tensornet_run(c, optimizer="greedy").statevector())
        b = np.asarray(k.tensornet_run(c, optimizer="greedy", gpu=True).statevector())
        print(f"{n:3d} {depth:3d} | {cpu:7.4f} | {gpu:10.4f} | {gpu / cpu:5.2f} | {np.max(np.abs(a - b)):.1e} | "
              f"{GOAL.verdict(gpu / cpu)}")


if __name__ == "__main__":
    main()
