"""orvek_sim.distributed: a plan made once, its slices contracted by Dask workers, the partial
amplitudes summed in task order; checked against tensornet_amplitude on a local cluster."""

import numpy as np
import pytest

pytest.importorskip("dask.distributed")

import orvek_sim.kelvo_python as k  # noqa: E402
from orvek_sim import distributed  # noqa: E402


def brick(n, depth, seed):
    rng = np.random.default_rng(seed)
    c = k.Circuit(n)
    for d in range(depth):
        for q in range(n):
            c.ry(float(rng.uniform(-3, 3)), q)
            c.t(q)
        for q in range(d % 2, n - 1, 2):
            c.cz(q, q + 1)
    c.global_phase = 0.25
    return c


@pytest.fixture(scope="module")
def client():
    from dask.distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None)
    c = Client(cluster)
    yield c
    c.close()
    cluster.close()


def test_forty_qubit_amplitude_on_four_workers_matches(client):
    circuit = brick(40, 6, 1)
    bits = [int(b) for b in np.random.default_rng(2).integers(0, 2, 40)]
    opts = dict(optimizer="greedy", max_width=3.0, max_slices=6)
    plan = distributed.tensornet_plan(circuit, **opts)
    assert plan["n_slices"] > 0
    got = distributed.tensornet_amplitude(circuit, bits, client=client, n_tasks=4, plan=plan)
    want = k.tensornet_amplitude(circuit, bits, **opts)
    assert abs(complex(*got) - complex(*want)) <= 1e-12 * max(1.0, abs(complex(*want)))
    # Planned inside the call with the same options: the same plan, the same value.
    again = distributed.tensornet_amplitude(circuit, bits, client=client, n_tasks=3, **opts)
    assert abs(complex(*again) - complex(*want)) <= 1e-12 * max(1.0, abs(complex(*want)))


def test_more_tasks_than_configurations_and_unsliced_plans(client):
    circuit = brick(6, 2, 3)
    bits = [1, 0, 0, 1, 1, 0]
    want = complex(*k.tensornet_amplitude(circuit, bits, optimizer="greedy"))
    plan = distributed.tensornet_plan(circuit, optimizer="greedy", max_width=30.0)
    assert plan["n_configs"] == 1
    got = distributed.tensornet_amplitude(circuit, bits, client=client, n_tasks=5, plan=plan)
    assert abs(complex(*got) - want) < 1e-12


def test_a_plan_that_does_not_fit_is_refused(client):
    circuit = brick(4, 2, 4)
    plan = distributed.tensornet_plan(circuit, optimizer="greedy", max_width=2.0, max_slices=4)
    bad = dict(plan, path=plan["path"][:-1])
    with pytest.raises(ValueError, match="^tensornet plan: path 단계 수"):
        distributed.tensornet_amplitude(circuit, [0, 0, 0, 0], client=client, plan=bad)
    with pytest.raises(TypeError):
        distributed.tensornet_amplitude("not a circuit", [0], client=client)
