"""orvek_sim: quantum-circuit simulation. The native engine lives in ``orvek_sim.kelvo_python``.

Beside it: ``orvek_sim.draw`` (drawings of circuits, as text or as matplotlib figures),
``orvek_sim.plot_counts`` (a histogram of counts; matplotlib is the optional ``plot`` extra),
``orvek_sim.methods`` and ``orvek_sim.choose_method`` (the simulation methods and the automatic
choice among them), ``orvek_sim.decompose_unitary`` (a unitary as U and CX gates),
``orvek_sim.statevector_view`` (a result's state without a copy), ``orvek_sim.stabilizer``
(error-correction circuits on Pauli frames), ``orvek_sim.distributed`` (Dask), ``orvek_sim.qiskit``
(a Qiskit backend, imported on demand because Qiskit is optional) and the ``orvek-sim`` command
line (``orvek_sim.cli``). ``orvek_sim.errors`` turns the engine's aborts into ``ValueError`` and
``MemoryError`` with a hint; the package layers use it.
"""

from . import kelvo_python
from ._version import __version__
from .decompose import decompose_unitary
from .drawing import draw
from .method_choice import choose_method
from .method_table import methods
from .plots import plot_counts
from .views import statevector_view

__all__ = [
    "kelvo_python",
    "choose_method",
    "decompose_unitary",
    "draw",
    "methods",
    "plot_counts",
    "statevector_view",
    "__version__",
]
