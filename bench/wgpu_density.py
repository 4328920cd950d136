"""GPU density matrix ("wgpu_density_matrix") against the CPU density matrix on the same noisy
circuits, in single precision (the GPU's) and in double precision (the CPU default).

On a machine without a GPU the adapter is Mesa's software Vulkan driver, which runs the WGSL
kernels on the CPU: expect the GPU path to be slower there; the figures show what the plumbing
(upload, one command buffer, read-back) and the kernels cost relative to the host kernels. Every
figure is a median of repeated runs, and each GPU time is reported as a ratio to the CPU times
measured in the same process right next to it. The results are checked to agree (max |Δρ|).
Usage: python bench/wgpu_density.py [repeats]
"""

import os
import sys
import tempfile

import numpy as np

from bench_util import at_most, median_time

os.environ.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp(prefix="orvek-xdg-"))

import orvek_sim.kelvo_python as k  # noqa: E402

# wgpu / cpu at the GPU's own precision (f32): no slower than the host kernels on a real GPU; on a
# software adapter (lavapipe) the GPU path is expected to miss it.
GOAL = at_most(1.0)

SINGLE = ["h", "x", "s", "t", "sx"]
ROTATION = ["rx", "ry", "rz"]
TWO = ["cx", "cz", "swap", "rzz"]


def noisy_circuit(n, depth, seed):
    """Random one- and two-qubit gates with a depolarizing or damping channel after every third."""
    rng = np.random.default_rng(seed)
    c = k.Circuit(n)
    for i in range(depth):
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
        if i % 3 == 2:
            q = int(rng.integers(n))
            if rng.integers(2):
                c.add_noise(k.NoiseChannel.depolarizing(0.05), q)
            else:
                c.add_noise(k.NoiseChannel.amplitude_damping(0.05), q)
    c.measure_all()
    return c


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    k.run(noisy_circuit(3, 10, 0), shots=1, backend="wgpu_density_matrix")  # device, pipelines, first JIT
    print(f"median of {repeats} runs; times in ms; shots=1000; ratios = wgpu / cpu (same process); "
          f"/f32 {GOAL.text()}")
    print(f"{'n':>3} {'depth':>6} {'wgpu':>10} {'cpu f32':>10} {'cpu f64':>10} {'/f32':>7} {'/f64':>7} "
          f"{'max|Δρ|':>9}  goal")
    for n, depth in ((4, 200), (6, 200), (8, 100), (10, 60), (11, 30), (12, 20)):
        c = noisy_circuit(n, depth, n)

        def gpu():
            return k.run(c, shots=1000, seed=1, backend="wgpu_density_matrix")

        def cpu32():
            return k.run(c, shots=1000, seed=1, backend="density_matrix", precision="f32")

        def cpu64():
            return k.run(c, shots=1000, seed=1, backend="density_matrix")

        diff = float(np.max(np.abs(np.asarray(gpu().density_matrix()) - np.asarray(cpu64().density_matrix()))))
        reps = repeats if n <= 10 else max(1, repeats // 2)
        tg, _ = median_time(gpu, reps)
        t32, _ = median_time(cpu32, reps)
        t64, _ = median_time(cpu64, reps)
        print(f"{n:>3} {depth:>6} {tg * 1e3:>10.1f} {t32 * 1e3:>10.1f} {t64 * 1e3:>10.1f} "
              f"{tg / t32:>7.2f} {tg / t64:>7.2f} {diff:>9.1e}  {GOAL.verdict(tg / t32)}")


if __name__ == "__main__":
    main()
