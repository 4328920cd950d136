"""Zero-copy views of results.

``SimulationResult.statevector()`` returns a fresh copy of the state on every call, which a state
of many gigabytes may not leave room for. ``statevector_view(result)`` hands out the result's own
amplitudes instead: a read-only NumPy array that shares the result's memory and keeps the result
alive for as long as the array (or any array derived from it) exists.
"""

import numpy as np
import numpy.typing as npt

from . import kelvo_python as _kelvo_python  # registers the SimulationResult type first
from . import _views

__all__ = ["statevector_view"]


def statevector_view(
    result: _kelvo_python.SimulationResult,
) -> npt.NDArray[np.complex128] | npt.NDArray[np.complex64]:
    """A read-only NumPy view of ``result``'s final state vector, without copying it.

    ``result`` is a ``SimulationResult`` of ``orvek_sim.kelvo_python.run`` (or another function of
    the module). The array has the dtype of ``result.statevector()`` (``complex128`` for double
    precision, ``complex64`` for single) and the same values; element i is the amplitude of basis
    state i, bit q of i being qubit q. It cannot be written to, and it keeps ``result`` alive.

    Raises ``ValueError`` for a result without a dense state vector (a density-matrix result, or
    an MPS or sparse result of more than 20 qubits) and ``TypeError`` for anything other than a
    filled ``SimulationResult``.
    """
    if not isinstance(result, _kelvo_python.SimulationResult):
        raise TypeError(f"statevector_view(): expected a SimulationResult, not {type(result).__name__!r}")
    return _views.statevector_view(result)
