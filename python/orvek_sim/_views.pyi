# Type information for the native module `orvek_sim._views` (src/python-native/views/).

import numpy as np
import numpy.typing as npt

from .kelvo_python import SimulationResult

def statevector_view(result: SimulationResult) -> npt.NDArray[np.complex128] | npt.NDArray[np.complex64]: ...
