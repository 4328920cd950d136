"""GPU backends shared by several Python threads: "wgpu", "wgpu_density_matrix", "wgpu_mps" and
tensornet_amplitude(gpu=True) at once, every result checked against the CPU state vector
(gpu_thread_stress.py). The run goes in a child process so that a crash is a failed test, not a
dead test session. A few seconds by default; ORVEK_GPU_STRESS_SECONDS=300 runs it for five
minutes."""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def test_six_threads_mixing_the_gpu_backends_finish_with_correct_results():
    seconds = float(os.environ.get("ORVEK_GPU_STRESS_SECONDS", "4"))
    env = dict(os.environ)
    env.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp(prefix="orvek-xdg-"))
    # The child imports the same orvek_sim as this session.
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run(
        [sys.executable, str(HERE / "gpu_thread_stress.py"), str(seconds), "6"],
        capture_output=True,
        text=True,
        env=env,
        timeout=seconds + 600,
    )
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-2000:], proc.stderr[-4000:])
    assert "runs on 6 threads" in proc.stdout
