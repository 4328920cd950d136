"""Figures of orvek_sim.plot_counts and orvek_sim.draw(output="mpl"), checked through their
artists (bars, tick labels, texts and patches by gid), and noise in text drawings."""

import math
import sys

import pytest

import orvek_sim
import orvek_sim.kelvo_python as k

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

from matplotlib.patches import Circle, FancyBboxPatch, Rectangle  # noqa: E402


def bars_of(fig):
    ax = fig.axes[0]
    labels = [t.get_text() for t in ax.get_xticklabels()]
    heights = [p.get_height() for p in ax.patches]
    return labels, heights


# ---------------------------------------------------------------- plot_counts

COUNTS = {"10": 30, "00": 50, "11": 50, "01": 5}


@pytest.mark.parametrize(
    "sort, expected",
    [
        ("key", [("00", 50), ("01", 5), ("10", 30), ("11", 50)]),
        ("count", [("00", 50), ("11", 50), ("10", 30), ("01", 5)]),
    ],
)
def test_bars_follow_the_counts_in_the_chosen_order(sort, expected):
    fig = orvek_sim.plot_counts(COUNTS, sort=sort)
    labels, heights = bars_of(fig)
    assert labels == [key for key, _ in expected]
    assert heights == [value for _, value in expected]
    assert "135 shots" in fig.axes[0].get_title()


def test_a_simulation_result_is_plotted_with_its_counts():
    c = k.Circuit(3)
    c.h(0)
    c.h(2)
    c.measure_all()
    result = k.run(c, shots=400, seed=3)
    counts = result.counts()
    labels, heights = bars_of(orvek_sim.plot_counts(result))
    assert labels == sorted(counts) and len(labels) == 4
    assert heights == [counts[key] for key in labels]
    # the dict and the result give the same picture
    assert bars_of(orvek_sim.plot_counts(counts)) == (labels, heights)


def test_wide_counts_keep_the_top_outcomes_and_sum_the_rest():
    counts = {format(i, "06b"): 1 + (i * 37) % 61 for i in range(64)}  # distinct values for i < 61
    fig = orvek_sim.plot_counts(counts, top=5)
    labels, heights = bars_of(fig)
    largest = sorted(counts, key=lambda key: (-counts[key], key))[:5]
    assert labels == sorted(largest) + ["other"]
    assert heights[:5] == [counts[key] for key in sorted(largest)]
    assert heights[5] == sum(counts.values()) - sum(counts[key] for key in largest)
    assert "top 5 of 64" in fig.axes[0].get_title() and "59 more" in fig.axes[0].get_title()
    # None draws every outcome; the default keeps the picture readable
    assert len(bars_of(orvek_sim.plot_counts(counts, top=None))[0]) == 64
    assert len(bars_of(orvek_sim.plot_counts(counts))[0]) == 33


def test_probabilities_are_fractions_of_all_shots():
    _, heights = bars_of(orvek_sim.plot_counts(COUNTS, probabilities=True, top=2, sort="count"))
    assert heights == pytest.approx([50 / 135, 50 / 135, 35 / 135])
    assert math.isclose(sum(heights), 1.0)


def test_drawing_into_an_existing_axes_returns_its_figure():
    from matplotlib.figure import Figure

    fig = Figure()
    axes = fig.subplots(1, 2)
    out = orvek_sim.plot_counts(COUNTS, ax=axes[1])
    assert out is fig
    assert len(axes[1].patches) == 4 and len(axes[0].patches) == 0


def test_qiskit_counts_are_accepted():
    qiskit_result = pytest.importorskip("qiskit.result")
    labels, heights = bars_of(orvek_sim.plot_counts(qiskit_result.Counts({"11": 7, "00": 9})))
    assert labels == ["00", "11"] and heights == [9, 7]


def test_refusals():
    with pytest.raises(ValueError, match="sort"):
        orvek_sim.plot_counts(COUNTS, sort="size")
    with pytest.raises(TypeError, match="SimulationResult"):
        orvek_sim.plot_counts([1, 2, 3])
    with pytest.raises(ValueError, match="output"):
        orvek_sim.draw(k.Circuit(1), output="svg")


def test_without_matplotlib_the_error_names_the_extra(monkeypatch):
    for name in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.setitem(sys.modules, name, None)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    c = k.Circuit(1)
    c.h(0)
    for make in (lambda: orvek_sim.plot_counts(COUNTS), lambda: orvek_sim.draw(c, output="mpl")):
        with pytest.raises(ImportError, match=r"pip install 'orvek_sim\[plot\]'"):
            make()
    assert orvek_sim.draw(c, width=0) == "q0: ─H─"  # text needs no matplotlib


# ---------------------------------------------------------------- noise in text drawings


def bell_with(noise):
    c = k.Circuit(2)
    c.h(0)
    noise(c)
    c.cx(0, 1)
    return c


IDENTITY2 = [[[(1, 0), (0, 0)], [(0, 0), (1, 0)]]]
IDENTITY4 = [[[(1.0 if i == j else 0.0, 0.0) for j in range(4)] for i in range(4)]]


@pytest.mark.parametrize(
    "channel, label",
    [
        (k.NoiseChannel.bit_flip(0.1), "~bf(0.1)"),
        (k.NoiseChannel.phase_flip(0.25), "~pf(0.25)"),
        (k.NoiseChannel.depolarizing(0.01), "~dep(0.01)"),
        (k.NoiseChannel.amplitude_damping(1 / 3), "~ad(0.3333)"),
        (k.NoiseChannel.phase_damping(0.5), "~pd(0.5)"),
        (k.NoiseChannel.generalized_amplitude_damping(0.1, 0.2), "~gad(0.1,0.2)"),
        (k.NoiseChannel.custom(IDENTITY2), "~kraus"),
    ],
)
def test_each_channel_has_its_label(channel, label):
    c = bell_with(lambda c: c.add_noise(channel, 0))
    pad = "─" * len(label)
    assert orvek_sim.draw(c, width=0) == (
        f"q0: ─H─{label}─●─\n"
        f"     {' ' * (len(label) + 3)}│\n"
        f"q1: ───{pad}─X─"
    )


def test_two_qubit_noise_and_noise_in_bodies():
    c = bell_with(lambda c: c.add_noise_2q(k.NoiseChannel2.custom(IDENTITY4), 1, 0))
    c.add_noise(k.NoiseChannel.bit_flip(0.5), 1)  # shares the column of nothing else on q1
    assert orvek_sim.draw(c, width=0) == (
        "q0: ─H─~kraus:1─●──────────\n"
        "          │     │\n"
        "q1: ───~kraus:0─X─~bf(0.5)─"
    )
    body = k.Circuit(2)
    body.x(1)
    body.add_noise(k.NoiseChannel.phase_flip(0.2), 1)
    outer = k.Circuit(2)
    outer.measure(0, 0)
    outer.add_if_else([0], 1, body)
    outer.add_noise(k.NoiseChannel.depolarizing(0.3), 1)
    assert orvek_sim.draw(outer, width=0, ascii=True) == (
        "q0: -M->c0---------------------------------\n"
        "\n"
        "q1: -------[if c0=1-X-~pf(0.2)-]-~dep(0.3)-"
    )


def test_noise_between_gates_keeps_the_order_on_its_wire():
    c = k.Circuit(2)
    c.x(1)
    c.add_noise(k.NoiseChannel.bit_flip(0.1), 1)
    c.h(0)
    c.y(1)
    assert orvek_sim.draw(c, width=0) == "q0: ─H────────────\n\nq1: ─X─~bf(0.1)─Y─"


# ---------------------------------------------------------------- circuit figures


def artists(fig, gid):
    ax = fig.axes[0]
    return [a for a in ax.get_children() if a.get_gid() == gid]


def texts(fig, gid):
    return sorted(a.get_text() for a in artists(fig, gid) if hasattr(a, "get_text"))


def test_circuit_figure_has_a_box_per_gate_dots_measurements_and_noise():
    c = k.Circuit(3)
    c.h(0)
    c.add_noise(k.NoiseChannel.depolarizing(0.01), 0)
    c.cx(0, 1)
    c.ccx(0, 1, 2)
    c.rz(math.pi / 4, 2)
    c.swap(0, 2)
    c.add_noise_2q(k.NoiseChannel2.custom(IDENTITY4), 0, 1)
    c.measure(2, 1)
    fig = orvek_sim.draw(c, output="mpl")
    assert texts(fig, "gate") == sorted(["H", "X", "X", "Rz(π/4)"])
    assert len([a for a in artists(fig, "gate") if isinstance(a, FancyBboxPatch)]) == 4
    assert len([a for a in artists(fig, "control") if isinstance(a, Circle)]) == 3  # cx 1, ccx 2
    assert len(artists(fig, "swap")) == 2
    noise = [a for a in artists(fig, "noise") if isinstance(a, FancyBboxPatch)]
    assert len(noise) == 3 and all(p.get_linestyle() == "--" for p in noise)
    assert texts(fig, "noise") == ["~dep(0.01)", "~kraus:0", "~kraus:1"]
    assert texts(fig, "measure") == ["M", "c1"]
    assert [t.get_text() for t in fig.axes[0].texts if t.get_text().startswith("q")] == ["q0", "q1", "q2"]
    assert len(artists(fig, "wire")) == 3


def test_control_flow_is_a_labelled_frame():
    body = k.Circuit(2)
    body.h(1)
    c = k.Circuit(2)
    c.measure(0, 0)
    c.add_if_else([0], 1, body, body)
    c.add_for_loop(3, body)
    fig = orvek_sim.draw(c, output="mpl")
    frames = [a for a in artists(fig, "block") if isinstance(a, Rectangle)]
    assert len(frames) == 2
    assert texts(fig, "block") == sorted(["if c0=1", "else", "for ×3"])
    assert texts(fig, "gate") == ["H", "H", "H"]


def test_circuit_figure_into_an_existing_axes():
    from matplotlib.figure import Figure

    fig = Figure()
    ax = fig.add_subplot()
    c = k.Circuit(1)
    c.x(0)
    assert orvek_sim.draw(c, output="mpl", ax=ax) is fig
    assert texts(fig, "gate") == ["X"]
