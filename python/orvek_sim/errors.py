"""Turning the engine's aborts into exceptions a program can catch.

The native module stops an operation it cannot carry out (a register too large to represent, an
empty register, ...) by raising ``NativeAbort``, which derives from ``BaseException`` so that it
passes through ``except Exception``. The package layers (the Qiskit backend, the command line,
``orvek_sim.distributed``) translate it where they call the engine: a size the method cannot hold
becomes a ``MemoryError``, anything else a ``ValueError``; the original text is kept and followed
by a hint in English where one helps::

    >>> with user_errors(num_qubits=64, method="statevector"):
    ...     kelvo_python.run(kelvo_python.Circuit(64))
    MemoryError: qubit 수 64 는 statevector 로 표현 불가 (usize 한계)
    (64 qubits need 256 EiB as a dense state vector; try method='mps' or 'stabilizer')

A ``MemoryError`` from the engine (an allocation that failed) gets the same size hint.
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from contextlib import contextmanager

__all__ = ["is_native_abort", "translate", "user_errors", "state_size_text"]

# Methods that keep 2^n amplitudes, and those that keep a 2^n x 2^n matrix.
_DENSE_VECTOR = ("statevector", "cpu", "wgpu", "cuda")
_DENSE_MATRIX = ("density_matrix", "density", "wgpu_density_matrix")
_NOT_REPRESENTABLE = re.compile(r"qubit 수 (\d+) 는 .* 표현 불가")
_NO_QUBITS = "qubit 수는 1 이상"
_UNITS = ("B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB")


def is_native_abort(e: BaseException) -> bool:
    """True for the engine's abort (``NativeAbort``, not exported by name)."""
    return type(e).__name__ == "NativeAbort"


def _bytes_text(log2_bytes: int) -> str:
    unit = min(log2_bytes // 10, len(_UNITS) - 1)
    if log2_bytes - 10 * unit > 30:  # beyond a thousand yobibytes: a power of two reads better
        return f"2^{log2_bytes} bytes"
    return f"{2 ** (log2_bytes - 10 * unit)} {_UNITS[unit]}"


def state_size_text(num_qubits: int, method: str = "statevector", precision: str = "f64") -> str | None:
    """'40 qubits need 16 TiB as a dense state vector' for the dense methods, else None."""
    amplitude = 3 if precision == "f32" else 4  # log2 of the bytes of one complex number
    if method in _DENSE_VECTOR:
        return f"{num_qubits} qubits need {_bytes_text(num_qubits + amplitude)} as a dense state vector"
    if method in _DENSE_MATRIX:
        return f"{num_qubits} qubits need {_bytes_text(2 * num_qubits + amplitude)} as a density matrix"
    return None


# Largest register whose dense state vector is worth suggesting instead of a density matrix.
_VECTOR_SUGGESTED_MAX_QUBITS = 32


def _alternatives(method: str, option: str, num_qubits: int) -> str:
    if method in _DENSE_MATRIX and num_qubits <= _VECTOR_SUGGESTED_MAX_QUBITS:
        if option == "--backend":
            return "try --backend statevector (noise is then sampled as trajectories) or --backend mps"
        return f"try {option}='statevector' (noise is then sampled as trajectories) or 'mps'"
    if option == "--backend":
        return "try --backend mps or --backend stabilizer"
    return f"try {option}='mps' or 'stabilizer'"


def _hint(text: str, num_qubits: int | None, method: str, precision: str, option: str,
          size_failure: bool) -> tuple[bool, str | None]:
    """(is a size failure, hint)."""
    m = _NOT_REPRESENTABLE.search(text)
    if m:
        num_qubits, size_failure = int(m.group(1)), True
    if _NO_QUBITS in text or (num_qubits == 0 and not size_failure):
        return False, "the circuit has no qubits; give it at least one"
    if size_failure and num_qubits is not None:
        size = state_size_text(num_qubits, method, precision)
        if size is not None:
            return True, f"{size}; {_alternatives(method, option, num_qubits)}"
    return size_failure, None


def translate(
    e: BaseException,
    *,
    num_qubits: int | None = None,
    method: str = "statevector",
    precision: str = "f64",
    option: str = "method",
) -> Exception | None:
    """The ordinary exception to raise in place of the engine's abort or allocation failure `e`
    (None when `e` is neither). `option` names the setting the hint tells the user to change
    ("method", "backend" or "--backend")."""
    method = str(method or "statevector").lower()
    precision = str(precision or "f64").lower()
    if isinstance(e, MemoryError):
        size_failure = True
    elif is_native_abort(e):
        size_failure = False
    else:
        return None
    text = str(e)
    size_failure, hint = _hint(text, num_qubits, method, precision, option, size_failure)
    message = f"{text}\n({hint})" if hint else text
    if size_failure:
        out: Exception = MemoryError(message)
    else:
        out = ValueError(message)
    out._translated = True  # type: ignore[attr-defined]
    return out


@contextmanager
def user_errors(
    num_qubits: int | None = None,
    method: str = "statevector",
    precision: str = "f64",
    option: str = "method",
) -> Iterator[None]:
    """Re-raises the engine's abort (and a failed allocation) inside the block as ``ValueError``
    or ``MemoryError`` with a hint (``translate``)."""
    try:
        yield
    except BaseException as e:
        if getattr(e, "_translated", False):
            raise  # an inner block has translated it already
        new = translate(e, num_qubits=num_qubits, method=method, precision=precision, option=option)
        if new is None:
            raise
        raise new from e
