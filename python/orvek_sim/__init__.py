"""orvek_sim: quantum-circuit simulation. The native engine lives in ``orvek_sim.kelvo_python``."""

from . import kelvo_python

__all__ = ["kelvo_python"]
