"""One state vector spread over the workers of a Dask cluster (``distributed.run_statevector``).

Layout. The state of n qubits is 2^g chunks of 2^(n-g) amplitudes; chunk c holds the basis indices
whose top g bits read c. The low n-g index bits ("local positions") lie inside a chunk, the top g
("global positions") select the chunk. Chunk c lives on one worker for the whole run (its tasks are
pinned there) and is never gathered to the client unless the caller asks for the state.

Plan (made once, on the client, by ``plan_chunked``). The circuit is fused exactly as the
single-process static path fuses it; each fused gate whose operands are all at local positions
runs on every chunk with the same kernels. Before a gate that touches a logical qubit held at a
global position, that position is exchanged with a local one: every pair of chunks that differ in
that global bit trades half of its amplitudes, worker to worker. The local position given up is
the one, among those the gate does not use, whose logical qubit is needed again latest (never
needed again first): the furthest-next-use rule, which is optimal for the equivalent paging
problem with one page per request and keeps exchanges few over the whole circuit. At the end the
layout is put back to the identity (global positions permuted by renaming chunks, which moves no
data; the rest by exchanges and bit swaps inside chunks), so chunk c again holds indices
c·2^(n-g) … in order.

Sampling. The single-process sampler accumulates |a_i|^2 in index order, in double; here chunk k
continues the running sum from where chunk k-1 ended (a chain of one pass per chunk), the client
draws the shots' uniforms from the same generator and seed, finds the chunk of each target from
the chunks' end sums, and each chunk resolves its targets in one sequential pass. The sums and
comparisons are the single-process ones, so for a seed the counts equal those of
``kelvo_python.run`` on one machine whenever the final states are equal bit for bit (they are
when every chunk applies the same fused gates with the same kernels; the cache-blocked executor
gives the same bits as one gate at a time).
"""

from __future__ import annotations

import bisect
import math
import secrets
from dataclasses import dataclass, field
from typing import Any, Sequence

import numpy as np

from . import kelvo_python

_INF = math.inf


@dataclass
class ChunkPlan:
    """What each chunk does, in order: ("gates", [fused indices], physical map) runs gates;
    ("exchange", global position, local position) trades half-chunks between chunk pairs."""

    num_qubits: int
    global_qubits: int
    actions: list = field(default_factory=list)
    final_layout: list = field(default_factory=list)  # logical qubit -> physical position at the end
    exchanges: int = 0
    lower_bound: int = 0  # exchanges no plan can avoid: initially global qubits that a gate uses

    @property
    def local_qubits(self) -> int:
        return self.num_qubits - self.global_qubits


def plan_chunked(steps: Sequence[tuple], num_qubits: int, global_qubits: int) -> ChunkPlan:
    """Plans the fused ``steps`` (``Program.steps()``) on 2^global_qubits chunks."""
    n, g = num_qubits, global_qubits
    n_local = n - g
    plan = ChunkPlan(n, g)
    gates = [(i, tuple(ops)) for i, (kind, ops) in enumerate(steps) if kind == "gate"]
    widest = max((len(ops) for _, ops in gates), default=0)
    if widest > n_local:
        raise ValueError(
            f"run_statevector: a gate on {widest} qubits needs {widest} local qubits, but {2**g} chunks of "
            f"{n} qubits leave {n_local}; use fewer chunks"
        )
    uses: dict[int, list[int]] = {}
    for pos, (_, ops) in enumerate(gates):
        for q in ops:
            uses.setdefault(q, []).append(pos)
    plan.lower_bound = _lower_bound(gates, n_local)

    physical = list(range(n))  # logical -> physical
    logical = list(range(n))  # physical -> logical

    def next_use(q, after):
        u = uses.get(q, [])
        k = bisect.bisect_right(u, after)
        return u[k] if k < len(u) else _INF

    def exchange(gpos, lpos):
        a, b = logical[gpos], logical[lpos]
        logical[gpos], logical[lpos] = b, a
        physical[a], physical[b] = lpos, gpos
        plan.actions.append(("exchange", gpos, lpos))
        plan.exchanges += 1

    batch: list[int] = []

    def flush():
        if batch:
            plan.actions.append(("gates", list(batch), list(physical)))
            batch.clear()

    for pos, (index, ops) in enumerate(gates):
        far = [q for q in ops if physical[q] >= n_local]
        if far:
            flush()
            busy = {physical[q] for q in ops if physical[q] < n_local}
            for q in far:
                candidates = [p for p in range(n_local) if p not in busy]
                victim = max(candidates, key=lambda p: (next_use(logical[p], pos), p))
                exchange(physical[q], victim)
                busy.add(victim)
        batch.append(index)
    flush()
    plan.final_layout = list(physical)
    return plan


def _lower_bound(gates, n_local):
    """Exchanges that no plan avoids. Read the operands one at a time as requests for a slot among
    the n_local local positions (a plan for whole gates also serves this weaker sequence): every
    qubit that starts global and is requested costs at least one exchange, and so does every
    boundary between phases, a phase being a maximal stretch of requests naming at most n_local
    distinct qubits (the first request of the next phase makes n_local + 1 distinct qubits that
    cannot all have stayed local)."""
    fetched = len({q for _, ops in gates for q in ops if q >= n_local})
    phases, seen = 0, set()
    for _, ops in gates:
        for q in ops:
            if q not in seen:
                if len(seen) == n_local or not seen:
                    phases += 1
                    seen = set()
                seen.add(q)
    first_fetch = 0
    seen = set()
    for _, ops in gates:  # does the first phase itself need a global qubit?
        for q in ops:
            if q not in seen and len(seen) == n_local:
                break
            seen.add(q)
    first_fetch = 1 if any(q >= n_local for q in seen) else 0
    return max(fetched, max(phases - 1, 0) + first_fetch)


def restore_identity(layout: list[int], n_local: int) -> list[tuple]:
    """Actions that bring ``layout`` (logical -> physical) back to the identity:
    ("rename", a, b) swaps two global positions by renaming chunks, ("exchange", G, L) as in a
    plan, ("swap_bits", a, b) swaps two local positions inside every chunk."""
    n = len(layout)
    physical = list(layout)
    logical = [0] * n
    for q, p in enumerate(physical):
        logical[p] = q
    actions = []

    def swap_positions(a, b, kind):
        la, lb = logical[a], logical[b]
        logical[a], logical[b] = lb, la
        physical[la], physical[lb] = b, a
        actions.append((kind, a, b))

    for target in range(n_local, n):  # logical qubit `target` belongs at global position `target`
        p = physical[target]
        if p == target:
            continue
        swap_positions(target, p, "rename" if p >= n_local else "exchange")
    for target in range(n_local):
        p = physical[target]
        if p != target:
            swap_positions(min(target, p), max(target, p), "swap_bits")
    return actions


# ---- worker-side tasks (in-place on the chunk; each returns the chunk it changed) -----------------


def _task(where, function, *args):
    from .distributed import _on_worker

    return _on_worker(where, function, *args)


def _new_chunk(index, n_local, precision):
    from . import _chunks

    return _task(f"run_statevector, chunk {index}", _chunks.Chunk, n_local, precision, index == 0)


def _apply(index, chunk, program, indices, physical):
    def go():
        chunk.apply(program, indices, physical)
        return chunk

    return _task(f"run_statevector, chunk {index}", go)


def _take_half(index, chunk, bit, value):
    return _task(f"run_statevector, chunk {index}", chunk.take_half, bit, value)


def _put_half(index, chunk, bit, value, amplitudes, _after):
    def go():
        chunk.put_half(bit, value, amplitudes)
        return chunk

    return _task(f"run_statevector, chunk {index}", go)


def _swap_bits(index, chunk, a, b):
    def go():
        chunk.swap_bits(a, b)
        return chunk

    return _task(f"run_statevector, chunk {index}", go)


def _phase(index, chunk, phi):
    def go():
        chunk.phase(phi)
        return chunk

    return _task(f"run_statevector, chunk {index}", go)


def _cumulative_end(index, chunk, start):
    return _task(f"run_statevector, chunk {index}", chunk.cumulative_end, start)


def _resolve(index, chunk, start, targets):
    return _task(f"run_statevector, chunk {index}", chunk.resolve, start, targets)


def _amplitudes(index, chunk, local):
    return _task(f"run_statevector, chunk {index}", chunk.amplitudes, local)


def _pauli_share(index, chunk, partner, x, z):
    return _task(f"run_statevector, chunk {index}", chunk.pauli_share, partner, x, z)


def _to_numpy(index, chunk):
    return _task(f"run_statevector, chunk {index}", chunk.to_numpy)


# ---- the run ----------------------------------------------------------------------------------------


class DistributedStatevectorResult:
    """The final state of ``run_statevector``, left on the workers. ``counts()``,
    ``amplitudes(keys)`` and ``expectation(terms)`` are computed there; ``statevector()`` gathers
    the whole state to the client (only when it fits)."""

    def __init__(self, runner, counts, info):
        self._runner = runner
        self._counts = counts
        self.info = info

    num_qubits = property(lambda self: self._runner.n)
    precision = property(lambda self: self._runner.precision)

    def counts(self) -> dict[str, int]:
        return dict(self._counts)

    def amplitudes(self, keys: Sequence[int | str]) -> np.ndarray:
        """Amplitudes of the basis states ``keys``: integers (qubit q is bit q) or keys as in
        ``counts()`` (qubit 0 last)."""
        return self._runner.amplitudes(keys)

    def expectation(self, terms) -> float:
        """The real part of the Pauli-sum expectation value; ``terms`` as for
        ``SimulationResult.expectation``: (codes, re, im) with codes[q] the Pauli on qubit q."""
        return self._runner.expectation(terms)

    def statevector(self) -> np.ndarray:
        return self._runner.gather()

    def close(self) -> None:
        """Frees the chunks on the workers (and the cluster this call started, if any)."""
        self._runner.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:  # noqa: BLE001 - interpreter shutdown
            pass


class _Runner:
    """Holds the chunks' futures and the cluster handle of one run."""

    def __init__(self, client, owned, program, n, g, precision, workers):
        self.client = client
        self.owned = owned  # a context stack that closes a cluster this run started, or None
        self.program = program
        self.n, self.g, self.precision = n, g, precision
        self.n_local = n - g
        # The worker that holds each chunk's data; its tasks run there.
        self.owner = [workers[c % len(workers)] for c in range(2**g)]
        self.chunks: list[Any] = []
        self.closed = False

    def worker_of(self, c):
        return self.owner[c]

    def submit(self, c, fn, *args):
        return self.client.submit(fn, c, *args, workers=[self.worker_of(c)], allow_other_workers=False, pure=False)

    def wait(self, futures):
        """Waits for `futures`, failing (instead of waiting forever) when a worker holding a chunk
        has left the cluster."""
        from dask.distributed import wait

        while True:
            try:
                wait(futures, timeout=1.0)
            except TimeoutError:
                pass
            for f in futures:
                if f.status == "error":
                    f.result()  # raises the task's exception
            if all(f.status == "finished" for f in futures):
                return
            alive = set(self.client.scheduler_info().get("workers", {}))
            gone = sorted({w for w in self.owner if w not in alive})
            if gone:
                for f in futures:
                    f.cancel()
                raise RuntimeError(
                    f"run_statevector: worker {gone[0]} left the cluster during the run; the chunks it held "
                    "are lost (no chunk is recomputed elsewhere)"
                )

    def start(self):
        self.chunks = [self.submit(c, _new_chunk, self.n_local, self.precision) for c in range(2**self.g)]

    def run_actions(self, actions, program_future):
        for action in actions:
            kind = action[0]
            if kind == "gates":
                _, indices, physical = action
                self.chunks = [self.submit(c, _apply, f, program_future, indices, physical) for c, f in enumerate(self.chunks)]
            elif kind == "exchange":
                self.exchange(action[1], action[2])
            elif kind == "rename":
                bit_a, bit_b = action[1] - self.n_local, action[2] - self.n_local
                renamed = list(self.chunks)
                for c in range(len(renamed)):
                    a, b = (c >> bit_a) & 1, (c >> bit_b) & 1
                    if a != b:
                        renamed[c] = self.chunks[c ^ (1 << bit_a) ^ (1 << bit_b)]
                # Renaming moves no data: chunk c's tasks now run where its data already is.
                self.owner = [self.owner[c ^ (1 << bit_a) ^ (1 << bit_b)] if ((c >> bit_a) ^ (c >> bit_b)) & 1 else self.owner[c]
                              for c in range(len(self.chunks))]
                self.chunks = renamed
            elif kind == "swap_bits":
                self.chunks = [self.submit(c, _swap_bits, f, action[1], action[2]) for c, f in enumerate(self.chunks)]
        # Each task depends on the chunk's previous future, so the steps run in order on every
        # chunk without a round trip to the client between them.
        self.wait(self.chunks)

    def exchange(self, gpos, lpos):
        bit = gpos - self.n_local
        new = list(self.chunks)
        for c0 in range(len(self.chunks)):
            if (c0 >> bit) & 1:
                continue
            c1 = c0 | (1 << bit)
            f0, f1 = self.chunks[c0], self.chunks[c1]
            to_c0 = self.submit(c1, _take_half, f1, lpos, 0)  # c1's half with the local bit 0
            to_c1 = self.submit(c0, _take_half, f0, lpos, 1)  # c0's half with the local bit 1
            new[c0] = self.submit(c0, _put_half, f0, lpos, 1, to_c0, to_c1)
            new[c1] = self.submit(c1, _put_half, f1, lpos, 0, to_c1, to_c0)
        self.chunks = new

    def phase(self, phi):
        self.chunks = [self.submit(c, _phase, f, phi) for c, f in enumerate(self.chunks)]
        self.wait(self.chunks)

    def sample_indices(self, shots, seed):
        from . import _chunks

        ends_f = []
        previous = 0.0
        for c, f in enumerate(self.chunks):
            previous = self.submit(c, _cumulative_end, f, previous)
            ends_f.append(previous)
        self.wait(ends_f)
        ends = np.array(self.client.gather(ends_f), dtype=np.float64)
        total = float(ends[-1])
        x = total * _chunks.uniforms(seed, shots)
        owner = np.searchsorted(ends, x, side="right")  # first chunk whose running sum passes x
        size = 2**self.n_local
        indices = np.full(shots, 2**self.n - 1, dtype=np.uint64)  # past every sum: the last index
        parts = []
        for c in np.unique(owner):
            c = int(c)
            if c >= len(self.chunks):
                continue
            shot_ids = np.nonzero(owner == c)[0]
            order = np.argsort(x[shot_ids], kind="stable")
            shot_ids = shot_ids[order]
            start = float(ends[c - 1]) if c > 0 else 0.0
            parts.append((c, shot_ids, self.submit(c, _resolve, self.chunks[c], start, np.ascontiguousarray(x[shot_ids]))))
        self.wait([p[2] for p in parts])
        for c, shot_ids, fut in parts:
            indices[shot_ids] = np.uint64(c * size) + fut.result()
        return indices

    def located(self, index):
        return index >> self.n_local, index & ((1 << self.n_local) - 1)

    def amplitudes(self, keys):
        index = [_key_index(k, self.n) for k in keys]
        by_chunk: dict[int, list[int]] = {}
        for pos, i in enumerate(index):
            by_chunk.setdefault(i >> self.n_local, []).append(pos)
        dtype = np.complex64 if self.precision == "f32" else np.complex128
        out = np.zeros(len(index), dtype=dtype)
        futures = {
            c: self.submit(c, _amplitudes, self.chunks[c], [index[p] & ((1 << self.n_local) - 1) for p in ps])
            for c, ps in by_chunk.items()
        }
        self.wait(list(futures.values()))
        for c, ps in by_chunk.items():
            out[ps] = futures[c].result()
        return out

    def expectation(self, terms):
        terms = list(terms)
        parsed = []
        for codes, re, im in terms:
            if isinstance(codes, str):
                raise TypeError("expectation: codes must be a sequence of integers, not str")
            codes = [int(v) for v in codes]
            if len(codes) != self.n:
                raise ValueError(f"expectation(): Pauli string 길이 {len(codes)} 가 큐비트 수 {self.n} 와 불일치")
            x = z = ny = 0
            for q, v in enumerate(codes):
                if v > 3 or v < 0:
                    raise ValueError(f"invalid Pauli code {v} (0=I,1=X,2=Y,3=Z)")
                if v in (1, 2):
                    x |= 1 << q
                if v in (2, 3):
                    z |= 1 << q
                ny += v == 2
            parsed.append((x, z, ny, complex(float(re), float(im))))
        mask = (1 << self.n_local) - 1
        shares = []
        for x, z, ny, coef in parsed:
            xg, zg = x >> self.n_local, z >> self.n_local
            shares.append([self.submit(c, _pauli_share, f, self.chunks[c ^ xg], x & mask, z & mask) for c, f in enumerate(self.chunks)])
        self.wait([f for row in shares for f in row])
        total = 0j
        for (x, z, ny, coef), row in zip(parsed, shares):
            zg = z >> self.n_local
            value = 0j
            for c, f in enumerate(row):  # chunk order
                s = f.result()
                value += -s if bin(zg & c).count("1") & 1 else s
            value *= (1, 1j, -1, -1j)[ny % 4]
            total += coef * value
        return float(total.real)

    def gather(self):
        itemsize = 8 if self.precision == "f32" else 16
        need = (2**self.n) * itemsize
        avail = _physical_memory()
        if avail is not None and need > avail // 2:
            raise MemoryError(
                f"statevector(): {self.n} qubits need {_size_text(need)} on the client, more than half of its "
                f"{_size_text(avail)} of memory; read amplitudes(keys) or expectation(terms) instead"
            )
        parts = [self.submit(c, _to_numpy, f) for c, f in enumerate(self.chunks)]
        self.wait(parts)
        return np.concatenate(self.client.gather(parts))

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.chunks = []
        if self.owned is not None:
            self.owned.close()


def _key_index(key, n):
    if isinstance(key, str):
        if len(key) != n or set(key) - {"0", "1"}:
            raise ValueError(f"amplitudes: key {key!r} is not {n} characters of 0 and 1")
        return int(key, 2)
    if isinstance(key, bool) or not isinstance(key, (int, np.integer)):
        raise TypeError(f"amplitudes: a key is an int or a string of 0 and 1, not {type(key).__name__}")
    key = int(key)
    if not 0 <= key < 2**n:
        raise ValueError(f"amplitudes: basis index {key} is outside [0, 2**{n})")
    return key


def _physical_memory():
    try:
        import os

        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return None


def _size_text(b):
    for unit in ("B", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if b < 1024 or unit == "PiB":
            return f"{b:.0f} {unit}" if unit == "B" else f"{b:.1f} {unit}"
        b /= 1024


def _check_memory(client, workers, n, g, precision):
    """Refuses, before anything is allocated, a run whose chunks would not fit a worker's memory
    limit: a worker holds its chunks plus, during an exchange, one chunk's worth of half-chunks
    sent and received for each of them."""
    itemsize = 8 if precision == "f32" else 16
    chunk_bytes = (2 ** (n - g)) * itemsize
    count = 2**g
    info = client.scheduler_info().get("workers", {})
    for w in workers:
        limit = int(info.get(w, {}).get("memory_limit") or 0)
        if limit <= 0:
            continue
        here = len(range(workers.index(w), count, len(workers)))
        need = 2 * here * chunk_bytes
        if need > limit:
            total = (2**n) * itemsize
            workers_needed = math.ceil(2 * total / limit)
            chunks_needed = 1 << max(g, math.ceil(math.log2(workers_needed)))
            raise MemoryError(
                f"run_statevector: {n} qubits in {precision} as {count} chunks of {_size_text(chunk_bytes)}: worker "
                f"{w} would hold {here} of them and needs {_size_text(need)} with the exchange buffers, above its "
                f"memory limit of {_size_text(limit)}. With that limit the state needs at least {workers_needed} "
                f"workers ({chunks_needed} chunks of {_size_text(total / chunks_needed)}, one or more per worker)"
            )


def run_statevector(
    circuit: kelvo_python.Circuit,
    client: Any = None,
    address: str | None = None,
    chunks: int | None = None,
    shots: int = 1024,
    seed: int | None = None,
    precision: str = "f64",
) -> DistributedStatevectorResult:
    from . import _chunks
    from .distributed import _address_client, _check_count, _check_seed, _client

    if not isinstance(circuit, kelvo_python.Circuit):
        raise TypeError(f"run_statevector: circuit is {type(circuit).__name__}, not Circuit")
    _check_count(shots, "shots", minimum=0)
    if seed is not None:
        _check_seed(seed, "seed")
    if precision not in ("f32", "f64"):
        raise ValueError(f'run_statevector: precision must be "f32" or "f64" (got {precision!r})')
    if chunks is not None:
        _check_count(chunks, "chunks", minimum=1)
        if chunks & (chunks - 1):
            raise ValueError(f"run_statevector: chunks must be a power of two (got {chunks})")
    program = _chunks.Program(circuit.to_bytes())
    n = program.num_qubits

    from contextlib import ExitStack

    stack = ExitStack()
    try:
        given = stack.enter_context(_address_client(client, address))
        c = stack.enter_context(_client(given, max(1, chunks or 2)))
        workers = sorted(c.scheduler_info().get("workers", {}))
        if not workers:
            raise RuntimeError("run_statevector: the cluster has no workers")
        count = chunks if chunks is not None else 1 << max(0, math.ceil(math.log2(len(workers))))
        g = count.bit_length() - 1
        if g >= n:
            raise ValueError(f"run_statevector: {count} chunks of a {n}-qubit state leave no local qubit; use fewer chunks")
        _check_memory(c, workers, n, g, precision)
        steps = program.steps()
        plan = plan_chunked(steps, n, g)
        # A cluster or client this call made stays open as long as the result holds the chunks.
        runner = _Runner(c, stack if client is None else None, program, n, g, precision, workers)
        program_future = c.scatter(program, broadcast=True)
        runner.start()
        runner.run_actions(plan.actions, program_future)
        restore = restore_identity(plan.final_layout, n - g)
        runner.run_actions(restore, program_future)
        if program.global_phase != 0.0:
            runner.phase(program.global_phase)
        counts = _counts(runner, steps, program, shots, seed)
    except BaseException:
        stack.close()
        raise
    if client is not None:
        stack.close()  # opened nothing
    itemsize = 8 if precision == "f32" else 16
    exchanges = plan.exchanges + sum(1 for a in restore if a[0] == "exchange")
    info = {
        "chunks": 2**g,
        "workers": len(workers),
        "local_qubits": n - g,
        "exchanges": exchanges,
        "exchanges_lower_bound": plan.lower_bound,
        # every exchange moves half of each chunk, in all half of the state
        "exchanged_bytes": exchanges * (2 ** (n - 1)) * itemsize,
    }
    return DistributedStatevectorResult(runner, counts, info)


def _counts(runner, steps, program, shots, seed):
    measured = [ops for kind, ops in steps if kind == "measure"]
    measure_all = any(kind == "measure_all" for kind, _ in steps)
    if shots == 0 or not (measure_all or measured):
        return {}
    if seed is None:
        seed = secrets.randbits(64)
    indices = runner.sample_indices(shots, seed)
    values, tally = np.unique(indices, return_counts=True)
    n = program.num_qubits
    counts: dict[str, int] = {}
    for index, k in zip(values.tolist(), tally.tolist()):
        if measure_all:
            key = format(index, f"0{n}b")
        else:
            width = program.num_cbits
            bits = ["0"] * width
            for q, cbit in measured:
                if cbit < width:
                    bits[width - 1 - cbit] = "1" if (index >> q) & 1 else "0"
            key = "".join(bits)
        counts[key] = counts.get(key, 0) + k
    return counts
