"""orvek_sim.distributed on a local Dask cluster of two worker processes: run_batch equals the
same circuits run one by one, run_shots is reproducible for the same (seed, chunks), sums to the
shots and samples the same distribution as one run; the seed rule is SplitMix64."""

import math

import numpy as np
import pytest
from dask.distributed import Client, LocalCluster

import orvek_sim.kelvo_python as k
from orvek_sim import distributed
from test_pickle import random_dynamic_circuit


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster) as c:
            yield c


def test_chunk_seeds_are_splitmix64():
    # The first outputs of SplitMix64 started from state 0 (the published reference sequence).
    assert distributed.chunk_seeds(0, 3) == [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F]
    # Base seed s continues the same sequence from state s.
    assert distributed.chunk_seeds(0x9E3779B97F4A7C15, 2) == distributed.chunk_seeds(0, 3)[1:]
    seeds = distributed.chunk_seeds(2**64 - 1, 1000)
    assert len(set(seeds)) == 1000 and all(0 <= s < 2**64 for s in seeds)


@pytest.mark.parametrize("shots, chunks, expected", [
    (10, 3, [4, 3, 3]), (9, 3, [3, 3, 3]), (2, 4, [1, 1, 0, 0]), (0, 2, [0, 0]), (7, 1, [7]),
])
def test_split_shots(shots, chunks, expected):
    assert distributed.split_shots(shots, chunks) == expected


def test_run_batch_equals_runs_one_by_one(client):
    circuits = [random_dynamic_circuit(s) for s in range(20)]
    seeds = [1000 + i for i in range(20)]
    results = distributed.run_batch(circuits, client=client, shots=200, seed=seeds)
    assert len(results) == 20
    for c, s, r in zip(circuits, seeds, results):
        local = k.run(c, shots=200, seed=s)
        assert r.counts() == local.counts()
        np.testing.assert_array_equal(r.statevector(), local.statevector())
    # One seed for all, and other run options, reach every run.
    noisy = [noisy_circuit(), noisy_circuit(), k.Circuit(2)]
    dm = distributed.run_batch(noisy, client=client, shots=50, seed=7, backend="density_matrix", precision="f32")
    for c, r in zip(noisy, dm):
        local = k.run(c, shots=50, seed=7, backend="density_matrix", precision="f32")
        assert r.backend == "density_matrix" and r.precision == "f32"
        assert r.counts() == local.counts()
        np.testing.assert_array_equal(r.density_matrix(), local.density_matrix())


def test_run_batch_starts_its_own_cluster():
    c = k.Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.measure_all()
    results = distributed.run_batch([c, c], shots=100, seed=[1, 2])
    assert [r.counts() for r in results] == [k.run(c, shots=100, seed=s).counts() for s in (1, 2)]
    assert distributed.run_batch([]) == []


def noisy_circuit():
    """Three qubits with noise and a mid-circuit measurement: a trajectory run per shot."""
    c = k.Circuit(3)
    c.h(0)
    c.ry(1.1, 1)
    c.add_noise(k.NoiseChannel.depolarizing(0.3), 0)
    c.cx(0, 2)
    c.add_noise(k.NoiseChannel.amplitude_damping(0.4), 2)
    c.measure(1, 1)
    c.rx(0.7, 1)
    c.measure_all()
    return c


def exact_distribution(c):
    """Outcome probabilities from the density-matrix method (noise applied deterministically)."""
    shots = 200_000
    counts = k.run(c, shots=shots, seed=99, backend="density_matrix").counts()
    return {key: n / shots for key, n in counts.items()}


def assert_matches(counts, probabilities, shots):
    """Every outcome within 5 standard deviations of its binomial mean (plus the reference's own
    sampling error, a 200k-shot estimate: its standard deviation is below 0.0012). With 8
    outcomes a correct sampler lands outside with probability below 1e-5; the seeds are fixed,
    so the test is deterministic either way."""
    assert sum(counts.values()) == shots
    assert set(counts) <= set(probabilities)
    for key, p in probabilities.items():
        n = counts.get(key, 0)
        sigma = math.sqrt(shots * p * (1 - p))
        assert abs(n - shots * p) <= 5 * sigma + 0.006 * shots, (key, n, shots * p)


def test_run_shots_reproducible_and_distributed_as_one_run(client):
    c = noisy_circuit()
    shots = 6000
    merged = distributed.run_shots(c, shots, 12345, 4, client=client)
    assert sum(merged.values()) == shots
    # Same (seed, chunks): same counts; it is the sum of the chunks run locally with the documented seeds.
    assert distributed.run_shots(c, shots, 12345, 4, client=client) == merged
    local = {}
    for n, s in zip(distributed.split_shots(shots, 4), distributed.chunk_seeds(12345, 4)):
        for key, v in k.run(c, shots=n, seed=s).counts().items():
            local[key] = local.get(key, 0) + v
    assert local == merged
    # Another seed gives another sample of the same distribution, as does one run of all shots.
    other = distributed.run_shots(c, shots, 54321, 4, client=client)
    assert other != merged
    exact = exact_distribution(c)
    single = k.run(c, shots=shots, seed=12345).counts()
    for counts in (merged, other, single):
        assert_matches(counts, exact, shots)


def test_run_shots_edge_cases(client):
    c = k.Circuit(1)
    c.h(0)
    c.measure(0, 0)
    counts = distributed.run_shots(c, 3, 1, 8, client=client)  # five chunks get no shot
    assert sum(counts.values()) == 3
    assert distributed.run_shots(c, 0, 1, 2, client=client) == {}
    f32 = distributed.run_shots(c, 100, 5, 2, client=client, precision="f32")
    assert sum(f32.values()) == 100


@pytest.mark.parametrize("call, error, match", [
    (lambda: distributed.run_shots(k.Circuit(1), 10, 1, 0), ValueError, "chunks must be >= 1"),
    (lambda: distributed.run_shots(k.Circuit(1), -1, 1, 2), ValueError, "shots must be >= 0"),
    (lambda: distributed.run_shots(k.Circuit(1), 10, -1, 2), OverflowError, "seed"),
    (lambda: distributed.run_shots(k.Circuit(1), 10, 1, 2, shots=3), TypeError, "multiple values"),
    (lambda: distributed.run_shots("qc", 10, 1, 2), TypeError, "not Circuit"),
    (lambda: distributed.run_batch([k.Circuit(1)], bogus=1), TypeError, "unexpected run option 'bogus'"),
    (lambda: distributed.run_batch([k.Circuit(1)], seed=[1, 2]), ValueError, "2 seeds for 1 circuits"),
    (lambda: distributed.run_batch([k.Circuit(1), 3]), TypeError, r"circuits\[1\]"),
])
def test_argument_errors_before_any_cluster(call, error, match):
    with pytest.raises(error, match=match):
        call()
