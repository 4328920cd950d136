"""Running many circuits, or the shots of one circuit, on a Dask cluster.

Dask is optional: install it with ``pip install orvek_sim[distributed]``. Importing this module
works without it; the functions that need a cluster import Dask when they are called.

Circuits and results travel between processes through pickle, which carries the engine's own
lossless binary encoding (``Circuit.to_bytes()``), so a worker runs exactly the circuit it was
given and sends back exactly the result it computed.

``run_batch(circuits, client=None, **run_options)``
    Runs each circuit with ``kelvo_python.run`` on the cluster and returns the results in the
    order of the circuits. ``seed`` may be one value for every circuit or a sequence with one seed
    per circuit; either way circuit i's result equals ``run(circuits[i], seed=seed_i, ...)``.

``run_shots(circuit, shots, seed, chunks, client=None, **run_options)``
    Splits ``shots`` into ``chunks`` runs of the same circuit and returns the merged counts.

    Shots: chunk i gets ``shots // chunks`` shots, plus one for the first ``shots % chunks``
    chunks (chunks that would get none are not run).

    Seeds: chunk i (counting from 0) runs with ``chunk_seeds(seed, chunks)[i]``, the SplitMix64
    output for the state ``seed + (i + 1) * 0x9E3779B97F4A7C15`` (mod 2^64)::

        z = (seed + (i + 1) * 0x9E3779B97F4A7C15) mod 2^64
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) mod 2^64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) mod 2^64
        seed_i = z ^ (z >> 31)

    SplitMix64 is a bijection of the 64-bit state, so the chunks of one run never share a seed,
    and the seeds of neighbouring base seeds are unrelated. The same ``(seed, chunks)`` gives the
    same counts on every cluster and worker count; different ``chunks`` give a different (equally
    valid) sample. Each chunk is an independent run, so the merged counts are distributed as the
    counts of one run of ``shots`` shots. ``seed=None`` draws a fresh base seed.

``tensornet_amplitude(circuit, bitstring, client=None, address=None, n_tasks=None, plan=None, ...)``
    One tensor-network amplitude with its slices spread over the cluster: the plan (contraction
    path and sliced indices) is made once, here, with ``tensornet_plan_with_path`` (or taken from
    ``plan``, the dict returned by this module's ``tensornet_plan``; the tuple of
    ``kelvo_python.tensornet_plan`` is only the plan's cost, without the path, and is refused with
    a ``TypeError`` saying what to pass); task i of ``n_tasks`` runs
    ``tensornet_amplitude_worker_with_plan(..., n_tasks, i)``, and the partial amplitudes are added
    in task order, so the value does not depend on which worker finished first. ``n_tasks``
    defaults to the number of workers of the cluster (at most the number of slice configurations).

``run_statevector(circuit, client=None, address=None, chunks=None, shots=1024, seed=None, precision="f64")``
    One state vector spread over the cluster: 2^g chunks of 2^(n-g) amplitudes (``chunks`` = 2^g,
    by default the smallest power of two at least the number of workers), each held by one worker
    for the whole run. Gates on local qubits run on every chunk with the single-machine kernels;
    before a gate on a global qubit, pairs of chunks trade half of their amplitudes, worker to
    worker. Only static circuits (gates, unitaries, measurements at the end); noisy and dynamic
    circuits are refused (``run_shots`` runs them). The result keeps the chunks on the workers:
    ``counts()``, ``amplitudes(keys)``, ``expectation(terms)``, ``statevector()`` (gathered to the
    client on request), ``info`` (chunks, exchanges and bytes exchanged) and ``close()``. For a
    seed the counts equal those of ``kelvo_python.run`` on one machine (same cumulative sums, same
    draws). See docs/distributed.md.

Pointing the tensor-network functions at a real cluster: start a scheduler (``dask scheduler``)
and workers on the other machines (``dask worker tcp://SCHEDULER:8786``), each with ``orvek_sim``
installed, then pass ``address="tcp://SCHEDULER:8786"`` or a ``distributed.Client`` as ``client``.

A failure on a worker (the engine's abort included, which is not an ``Exception``) comes back
from these functions as an ordinary exception naming the circuit (``circuits[i]``), the chunk or
the task; the engine's aborts become ``ValueError`` or ``MemoryError`` with a hint, as in
``orvek_sim.errors``.

With ``client=None`` the functions start a ``LocalCluster`` (one single-threaded worker process
per core: the engine parallelises inside a run) and close it before returning; pass a
``distributed.Client`` to use an existing cluster.
"""

from __future__ import annotations

import inspect
import os
import secrets
from collections.abc import Sequence
from contextlib import contextmanager
from typing import Any

from . import kelvo_python
from .errors import translate

__all__ = [
    "run_batch",
    "run_shots",
    "run_statevector",
    "chunk_seeds",
    "split_shots",
    "tensornet_plan",
    "tensornet_amplitude",
]

_MASK = (1 << 64) - 1
_GOLDEN = 0x9E3779B97F4A7C15


def chunk_seeds(seed: int, chunks: int) -> list[int]:
    """The seeds of the ``chunks`` parts of ``run_shots`` for base ``seed`` (SplitMix64, module docs)."""
    _check_seed(seed, "seed")
    _check_count(chunks, "chunks", minimum=1)
    out = []
    for i in range(chunks):
        z = (seed + (i + 1) * _GOLDEN) & _MASK
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK
        out.append(z ^ (z >> 31))
    return out


def split_shots(shots: int, chunks: int) -> list[int]:
    """Shots per chunk: ``shots // chunks`` each, one more for the first ``shots % chunks``."""
    _check_count(shots, "shots", minimum=0)
    _check_count(chunks, "chunks", minimum=1)
    base, extra = divmod(shots, chunks)
    return [base + (1 if i < extra else 0) for i in range(chunks)]


def run_batch(circuits: Sequence[kelvo_python.Circuit], client: Any = None, **run_options: Any) -> list:
    """Runs every circuit on a Dask cluster; returns the ``SimulationResult`` objects in order."""
    circuits = list(circuits)
    for i, c in enumerate(circuits):
        if not isinstance(c, kelvo_python.Circuit):
            raise TypeError(f"run_batch: circuits[{i}] is {type(c).__name__}, not Circuit")
    seed = run_options.pop("seed", None)
    if isinstance(seed, Sequence) and not isinstance(seed, (str, bytes)):
        seeds = list(seed)
        if len(seeds) != len(circuits):
            raise ValueError(f"run_batch: {len(seeds)} seeds for {len(circuits)} circuits")
    else:
        seeds = [seed] * len(circuits)
    for s in seeds:
        if s is not None:
            _check_seed(s, "seed")
    _check_run_options(run_options, ())
    if not circuits:
        return []
    with _client(client, len(circuits)) as c:
        futures = [
            c.submit(_run_one, i, circ, s, run_options, pure=False)
            for i, (circ, s) in enumerate(zip(circuits, seeds))
        ]
        return c.gather(futures)


def run_shots(
    circuit: kelvo_python.Circuit,
    shots: int,
    seed: int | None,
    chunks: int,
    client: Any = None,
    **run_options: Any,
) -> dict[str, int]:
    """Runs ``shots`` shots as ``chunks`` seeded parts on a Dask cluster; returns the merged counts."""
    if not isinstance(circuit, kelvo_python.Circuit):
        raise TypeError(f"run_shots: circuit is {type(circuit).__name__}, not Circuit")
    if seed is None:
        seed = secrets.randbits(64)
    parts = [(n, s) for n, s in zip(split_shots(shots, chunks), chunk_seeds(seed, chunks)) if n > 0]
    _check_run_options(run_options, ("shots", "seed"))
    if not parts:
        return {}
    with _client(client, len(parts)) as c:
        futures = [
            c.submit(_count_chunk, i, circuit, n, s, run_options, pure=False) for i, (n, s) in enumerate(parts)
        ]
        merged: dict[str, int] = {}
        for counts in c.gather(futures):
            for key, n in counts.items():
                merged[key] = merged.get(key, 0) + n
        return merged


def tensornet_plan(
    circuit: kelvo_python.Circuit,
    optimizer: str = "hyper",
    trials: int = 32,
    iters: int = 200,
    restarts: int = 4,
    seed: int | None = None,
    max_width: float = 27.0,
    max_slices: int = 40,
) -> dict[str, Any]:
    """The plan ``tensornet_amplitude`` distributes: ``kelvo_python.tensornet_plan_with_path``."""
    return kelvo_python.tensornet_plan_with_path(
        circuit, optimizer, trials, iters, restarts, seed, max_width, max_slices
    )


def tensornet_amplitude(
    circuit: kelvo_python.Circuit,
    bitstring: Sequence[int],
    client: Any = None,
    *,
    address: str | None = None,
    n_tasks: int | None = None,
    plan: dict[str, Any] | None = None,
    optimizer: str = "hyper",
    trials: int = 32,
    iters: int = 200,
    restarts: int = 4,
    seed: int | None = None,
    max_width: float = 27.0,
    max_slices: int = 40,
) -> tuple[float, float]:
    """The amplitude <bitstring|C|0...0> as (re, im), its slice configurations contracted on a
    Dask cluster and summed in task order (module docs)."""
    if not isinstance(circuit, kelvo_python.Circuit):
        raise TypeError(f"tensornet_amplitude: circuit is {type(circuit).__name__}, not Circuit")
    if n_tasks is not None:
        _check_count(n_tasks, "n_tasks", minimum=1)
    if plan is None:
        plan = tensornet_plan(circuit, optimizer, trials, iters, restarts, seed, max_width, max_slices)
    _check_plan(plan)
    path = [tuple(step) for step in plan["path"]]
    sliced = list(plan["sliced_indices"])
    bits = list(bitstring)
    with _address_client(client, address) as given, _client(given, n_tasks or (os.cpu_count() or 1)) as c:
        tasks = n_tasks if n_tasks is not None else max(1, len(c.scheduler_info().get("workers", {})))
        tasks = max(1, min(tasks, int(plan["n_configs"])))
        futures = [
            c.submit(_amplitude_part, circuit, bits, path, sliced, tasks, i, pure=False) for i in range(tasks)
        ]
        parts = c.gather(futures)
    re = im = 0.0
    for part_re, part_im in parts:  # task order
        re += part_re
        im += part_im
    return (re, im)


def run_statevector(
    circuit: kelvo_python.Circuit,
    client: Any = None,
    address: str | None = None,
    chunks: int | None = None,
    shots: int = 1024,
    seed: int | None = None,
    precision: str = "f64",
):
    """Runs a static circuit as one state vector spread over the cluster's workers (module docs);
    returns a result whose chunks stay on the workers."""
    from ._sv_chunks import run_statevector as run

    return run(circuit, client=client, address=address, chunks=chunks, shots=shots, seed=seed, precision=precision)


# ---- worker side ---------------------------------------------------------------------------------


# Every worker-side call goes through _on_worker: an exception that escapes a task, the engine's
# abort (a BaseException) above all, would end the worker's thread without a reply and leave the
# client waiting forever. Each failure comes back as an ordinary exception naming the task.


def _on_worker(where, function, *args, **kwargs):
    try:
        return function(*args, **kwargs)
    except (KeyboardInterrupt, SystemExit):
        raise  # the worker process itself is being stopped
    except BaseException as e:
        raise _task_error(where, e, args[0] if args else None, kwargs) from None


def _task_error(where, e, circuit, options):
    method = options.get("backend", "statevector")
    precision = options.get("precision", "f64")
    n = circuit.num_qubits() if isinstance(circuit, kelvo_python.Circuit) else None
    known = translate(e, num_qubits=n, method=method, precision=precision, option="backend")
    if known is not None:
        kind, text = type(known), str(known)
    else:
        kind, text = type(e), str(e)
    # The engine's text first (callers match on it), then where it happened.
    message = f"{text or type(e).__name__}\n(in {where})"
    # The same kind of exception when it can be rebuilt from a message (and sent back through
    # pickle), else a RuntimeError that names the original kind.
    if issubclass(kind, Exception) and kind.__module__ == "builtins":
        try:
            return kind(message)
        except Exception:  # noqa: BLE001 - a builtin exception that wants other arguments
            pass
    return RuntimeError(f"{message} ({kind.__name__})")


def _amplitude_part(circuit, bits, path, sliced, tasks, task_id):
    return _on_worker(
        f"tensornet_amplitude, task {task_id} of {tasks}",
        kelvo_python.tensornet_amplitude_worker_with_plan, circuit, bits, path, sliced, tasks, task_id,
    )


def _run_one(index, circuit, seed, options):
    return _on_worker(f"run_batch, circuits[{index}]", kelvo_python.run, circuit, seed=seed, **options)


def _count_chunk(index, circuit, shots, seed, options):
    # Only the counts travel back: the final state of each chunk is not needed.
    return _on_worker(f"run_shots, chunk {index} with seed {seed}", _counts, circuit, shots=shots, seed=seed, **options)


def _counts(circuit, **options):
    return kelvo_python.run(circuit, **options).counts()


# ---- helpers -------------------------------------------------------------------------------------


def _check_plan(plan):
    """A plan with its contraction path: the dict of ``tensornet_plan`` here (or of
    ``kelvo_python.tensornet_plan_with_path``)."""
    if isinstance(plan, tuple):
        # kelvo_python.tensornet_plan answers only the plan's cost (slices, configurations,
        # width, flops); the slices cannot be contracted without the path.
        raise TypeError(
            "tensornet_amplitude: plan is a tuple, the cost summary of kelvo_python.tensornet_plan; "
            "it has no contraction path. Pass the dict of orvek_sim.distributed.tensornet_plan(circuit, ...) "
            "(or kelvo_python.tensornet_plan_with_path), or leave plan=None to plan here"
        )
    if not isinstance(plan, dict) or not {"path", "sliced_indices", "n_configs"} <= set(plan):
        raise TypeError(
            "tensornet_amplitude: plan must be the dict of orvek_sim.distributed.tensornet_plan(circuit, ...) "
            f"with 'path', 'sliced_indices' and 'n_configs' (got {type(plan).__name__})"
        )


def _check_count(value, name, minimum):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"{name} must be >= {minimum} (got {value})")


def _check_seed(value, name):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int or None, not {type(value).__name__}")
    if not 0 <= value <= _MASK:
        raise OverflowError(f"{name} must be in [0, 2**64) (got {value})")


def _check_run_options(options, reserved):
    """Refuses options that ``run`` does not take here, before any cluster is started."""
    for name in reserved:
        if name in options:
            raise TypeError(f"{name} is set by this function; it cannot be passed as a run option")
    allowed = [p for p in inspect.signature(kelvo_python.run).parameters if p not in ("circuit", "seed", "shots")]
    if "shots" not in reserved:
        allowed.append("shots")
    for name in options:
        if name not in allowed:
            raise TypeError(f"unexpected run option {name!r} (run takes: {', '.join(sorted(allowed))})")


@contextmanager
def _address_client(client, address):
    """A client connected to ``address`` when no client is given (closed afterwards)."""
    if client is not None or address is None:
        yield client
        return
    from dask.distributed import Client

    with Client(address) as c:
        yield c


@contextmanager
def _client(client, tasks):
    if client is not None:
        yield client
        return
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError as e:  # pragma: no cover - depends on the environment
        raise ImportError(
            "orvek_sim.distributed needs Dask: pip install 'orvek_sim[distributed]'"
        ) from e
    import logging

    workers = max(1, min(os.cpu_count() or 1, tasks))
    with LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        dashboard_address=":0",
        silence_logs=logging.ERROR,
    ) as cluster, Client(cluster) as c:
        yield c
