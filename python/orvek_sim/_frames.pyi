# The package's native module for Pauli-frame sampling (src/python-native/frames); the public
# interface is orvek_sim.stabilizer.
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

def sample(
    data: bytes,
    shots: int,
    seed: int | None,
    packed: bool,
    parities: Sequence[Sequence[int]] | None,
    per_shot: bool,
) -> npt.NDArray[np.uint8]: ...
def method(data: bytes) -> str: ...
def needs_frames(data: bytes) -> bool: ...
