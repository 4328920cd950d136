"""orvek_sim: quantum-circuit simulation. The native engine lives in ``orvek_sim.kelvo_python``.

Beside it: ``orvek_sim.draw`` (text drawings of circuits), ``orvek_sim.qiskit`` (a Qiskit backend,
imported on demand because Qiskit is optional) and the ``orvek-sim`` command line
(``orvek_sim.cli``).
"""

from . import kelvo_python
from .drawing import draw

__all__ = ["kelvo_python", "draw"]
