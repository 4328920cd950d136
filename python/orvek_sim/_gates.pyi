# The package's native module holding the gate table (src/python-native/gates); read by
# orvek_sim.drawing for its labels.
from typing import Any

def records() -> list[dict[str, Any]]: ...
