"""orvek_sim: quantum-circuit simulation. The native engine lives in ``orvek_sim.kelvo_python``.

Beside it: ``orvek_sim.draw`` (drawings of circuits, as text or as matplotlib figures),
``orvek_sim.plot_counts`` (a histogram of counts; matplotlib is the optional ``plot`` extra), ``orvek_sim.qiskit`` (a Qiskit backend,
imported on demand because Qiskit is optional) and the ``orvek-sim`` command line
(``orvek_sim.cli``). ``orvek_sim.errors`` turns the engine's aborts into ``ValueError`` and
``MemoryError`` with a hint; the package layers use it.
"""

from . import kelvo_python
from ._version import __version__
from .drawing import draw
from .plots import plot_counts

__all__ = ["kelvo_python", "draw", "plot_counts", "__version__"]
from .decompose import decompose_unitary  # noqa: E402
