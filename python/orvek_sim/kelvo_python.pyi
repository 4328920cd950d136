# Type information for the native engine `orvek_sim.kelvo_python`.
#
# Keep this file in step with the module: tests/python/test_stubs.py runs `mypy.stubtest`
# against the installed extension and fails on any member that is missing here, missing there,
# or whose parameter names, kinds or defaults differ. A new method, property or function gets its
# entry in the same change that adds it. Only what stubtest cannot express goes into
# tests/python/stubtest_allowlist.txt (one name or pattern a line, each with a comment saying why).
#
# The docstrings are in English for editors; the module's own docstrings (Korean) stay as they are.
#
# Conventions used below:
#  - Qubit and classical-bit indices, shot counts and seeds are non-negative `int`s (a negative
#    value raises OverflowError at run time).
#  - Angles are `float` (an `int` is accepted, as everywhere in typing).
#  - Methods with a parameter named `lambda` (a Python keyword) take it positionally; it is
#    spelled `lambda_` here.
#  - An aborted native operation (a broken internal invariant) raises an exception derived from
#    BaseException that is deliberately not a module attribute.

from collections.abc import Sequence
from typing import Any, final, type_check_only

import numpy as np
import numpy.typing as npt
from typing_extensions import Never

_ComplexArray = npt.NDArray[np.complex128] | npt.NDArray[np.complex64]
_RealArray = npt.NDArray[np.float64] | npt.NDArray[np.float32]
_Kraus = Sequence[Sequence[tuple[float, float]]]
# One entry of `Circuit.instructions()`: (name, qubits, params).
_FlatInstruction = tuple[str, list[int], list[float]]
# One entry of `Circuit.instructions_nested()`: (name, qubits, params), bodies nested in params.
_NestedInstruction = tuple[str, tuple[int, ...], tuple[Any, ...]]
# One Pauli term for `SimulationResult.expectation`: (codes, re, im), codes[q] in 0=I 1=X 2=Y 3=Z.
_PauliTerm = tuple[Sequence[int], float, float]

# The classes of the binding layer share a metaclass of their own, which is not importable.
@type_check_only
class _NativeClassType(type): ...

@final
class Circuit(metaclass=_NativeClassType):
    def __init__(self, n_qubits: int) -> None:
        """An empty circuit of `n_qubits` qubits (and no classical bits until a measurement names one)."""
    def __repr__(self) -> str: ...
    # ---- single-qubit gates
    def h(self, qubit: int) -> None:
        """Appends a Hadamard gate on `qubit`."""
    def x(self, qubit: int) -> None:
        """Appends a Pauli X (NOT) gate."""
    def y(self, qubit: int) -> None:
        """Appends a Pauli Y gate."""
    def z(self, qubit: int) -> None:
        """Appends a Pauli Z gate."""
    def s(self, qubit: int) -> None:
        """Appends S = diag(1, i)."""
    def sdg(self, qubit: int) -> None:
        """Appends S† = diag(1, -i)."""
    def t(self, qubit: int) -> None:
        """Appends T = diag(1, e^{iπ/4})."""
    def tdg(self, qubit: int) -> None:
        """Appends T† = diag(1, e^{-iπ/4})."""
    def sx(self, qubit: int) -> None:
        """Appends √X."""
    def sxdg(self, qubit: int) -> None:
        """Appends √X†."""
    def id(self, qubit: int) -> None:
        """Appends the identity (it takes a place in the listing, does nothing to the state)."""
    def rx(self, theta: float, qubit: int) -> None:
        """Appends Rx(θ) = exp(-iθX/2)."""
    def ry(self, theta: float, qubit: int) -> None:
        """Appends Ry(θ) = exp(-iθY/2)."""
    def rz(self, theta: float, qubit: int) -> None:
        """Appends Rz(θ) = exp(-iθZ/2)."""
    def p(self, lambda_: float, /, qubit: int) -> None:
        """Appends the phase gate P(λ) = diag(1, e^{iλ}); λ is positional."""
    def u2(self, phi: float, lambda_: float, /, qubit: int) -> None:
        """Appends U2(φ, λ) = U(π/2, φ, λ); the angles are positional."""
    def u(self, theta: float, phi: float, lambda_: float, /, qubit: int) -> None:
        """Appends the general one-qubit gate U(θ, φ, λ) (Qiskit's convention); the angles are positional."""
    # ---- two- and three-qubit gates
    def cx(self, control: int, target: int) -> None:
        """Appends a controlled X (CNOT)."""
    def cy(self, control: int, target: int) -> None:
        """Appends a controlled Y."""
    def ch(self, control: int, target: int) -> None:
        """Appends a controlled Hadamard."""
    def cz(self, qubit0: int, qubit1: int) -> None:
        """Appends a controlled Z (symmetric in its qubits)."""
    def swap(self, qubit0: int, qubit1: int) -> None:
        """Appends a SWAP of two qubits."""
    def iswap(self, qubit0: int, qubit1: int) -> None:
        """Appends iSWAP (swap with a phase i on |01⟩ and |10⟩)."""
    def dcx(self, qubit0: int, qubit1: int) -> None:
        """Appends the double CNOT: CX(qubit0, qubit1) then CX(qubit1, qubit0)."""
    def ecr(self, qubit0: int, qubit1: int) -> None:
        """Appends the echoed cross-resonance gate."""
    def rxx(self, theta: float, qubit0: int, qubit1: int) -> None:
        """Appends Rxx(θ) = exp(-iθ X⊗X/2)."""
    def ryy(self, theta: float, qubit0: int, qubit1: int) -> None:
        """Appends Ryy(θ) = exp(-iθ Y⊗Y/2)."""
    def rzz(self, theta: float, qubit0: int, qubit1: int) -> None:
        """Appends Rzz(θ) = exp(-iθ Z⊗Z/2)."""
    def rzx(self, theta: float, qubit0: int, qubit1: int) -> None:
        """Appends Rzx(θ) = exp(-iθ Z⊗X/2), Z on `qubit0`."""
    def xx_plus_yy(self, theta: float, qubit0: int, qubit1: int) -> None:
        """Appends the XX+YY interaction gate of angle θ (phase β = 0)."""
    def xx_minus_yy(self, theta: float, qubit0: int, qubit1: int) -> None:
        """Appends the XX-YY interaction gate of angle θ (phase β = 0)."""
    def crx(self, theta: float, control: int, target: int) -> None:
        """Appends a controlled Rx(θ)."""
    def cry(self, theta: float, control: int, target: int) -> None:
        """Appends a controlled Ry(θ)."""
    def crz(self, theta: float, control: int, target: int) -> None:
        """Appends a controlled Rz(θ)."""
    def cp(self, lambda_: float, /, control: int, target: int) -> None:
        """Appends a controlled phase P(λ); λ is positional."""
    def cu3(self, theta: float, phi: float, lambda_: float, /, control: int, target: int) -> None:
        """Appends a controlled U(θ, φ, λ); the angles are positional."""
    def cu(
        self, theta: float, phi: float, lambda_: float, /, gamma: float, control: int, target: int
    ) -> None:
        """Appends a controlled U(θ, φ, λ) with an extra phase γ on the control's |1⟩ block; the angles are positional."""
    def ccx(self, ctrl1: int, ctrl2: int, target: int) -> None:
        """Appends a Toffoli gate (X on `target` when both controls are 1)."""
    def cswap(self, control: int, target1: int, target2: int) -> None:
        """Appends a Fredkin gate (swaps the targets when `control` is 1)."""
    # ---- other instructions and inspection
    def num_qubits(self) -> int:
        """The number of qubits."""
    @property
    def global_phase(self) -> float:
        """The circuit's global phase in radians (read and written as a property)."""
    @global_phase.setter
    def global_phase(self, value: float, /) -> None: ...
    def measure(self, qubit: int, cbit: int) -> None:
        """Measures `qubit` into classical bit `cbit` (the classical register grows to hold it)."""
    def measure_all(self) -> None:
        """Measures every qubit q into classical bit q; counts are then keyed by qubit."""
    def reset(self, qubit: int) -> None:
        """Resets `qubit` to |0⟩ (a measurement without a classical bit, then X if it gave 1)."""
    def apply_unitary(self, matrix: npt.NDArray[np.complex128], targets: Sequence[int]) -> None:
        """Appends a k-qubit unitary (2^k x 2^k complex128); bit j of its index belongs to `targets[j]`. Only the CPU state vector and (up to 10 qubits) the sparse state run it."""
    def has_dynamic(self) -> bool:
        """True when the circuit resets, branches, or measures before its end (it then runs shot by shot)."""
    def instructions(self) -> list[_FlatInstruction]:
        """The top-level instructions as (name, qubits, params); noise and control flow are left out."""
    def instructions_nested(self) -> list[_NestedInstruction]:
        """Every instruction but noise as (name, qubits, params), control-flow bodies nested in params."""
    # ---- classical control flow
    def c_if_last(self, cbit_indices: Sequence[int], value: int) -> None:
        """Makes the last gate conditional: it runs only when the listed classical bits read `value` (bit j of value = j-th listed bit)."""
    def add_if_else(
        self,
        cbit_indices: Sequence[int],
        value: int,
        then_circuit: Circuit,
        else_circuit: Circuit | None = None,
    ) -> None:
        """Appends an if-else on the listed classical bits equal to `value`; the bodies are circuits of the same size."""
    def add_while_loop(
        self, cbit_indices: Sequence[int], value: int, body_circuit: Circuit, max_iters: int
    ) -> None:
        """Appends a while loop: `body_circuit` repeats while the bits read `value`, at most `max_iters` times."""
    def add_for_loop(self, iterations: int, body_circuit: Circuit) -> None:
        """Appends `body_circuit` repeated `iterations` times."""
    def add_switch(self, cbit_indices: Sequence[int], cases: Sequence[tuple[int | None, Circuit]]) -> None:
        """Appends a switch on the listed classical bits: (label, body) cases, label None for the default."""
    # ---- unitaries and the transpiler
    def unitary(self, matrix: npt.NDArray[np.complex128], qubit: int, validate: bool = True) -> None:
        """Appends a 2x2 unitary on `qubit` as native rotations (checked for unitarity when `validate`)."""
    def transpile(self, max_iters: int = 16) -> int:
        """Peephole-simplifies the circuit in place (at most `max_iters` passes); returns the number of instructions removed."""
    def transpile_cx_basis(self) -> Circuit:
        """A copy rewritten into one-qubit gates and CX."""
    def is_cx_basis(self) -> bool:
        """True when every gate is a one-qubit gate or CX."""
    def transpile_ibm_basis(self) -> Circuit:
        """A copy rewritten into rz, sx, x and CX."""
    def is_zsx_basis(self) -> bool:
        """True when every gate is rz, sx, x or CX."""
    # ---- OpenQASM
    @staticmethod
    def from_qasm(qasm: str) -> Circuit:
        """Reads an OpenQASM 2.0 or 3.0 program; ValueError with the line and column where it cannot."""
    def to_qasm(self, version: str = "2.0") -> str:
        """Writes the circuit as OpenQASM "2.0" or "3.0" (dynamic circuits need 3.0)."""
    # ---- noise
    def add_noise(self, channel: NoiseChannel, qubit: int) -> None:
        """Appends a one-qubit noise channel on `qubit`."""
    def add_noise_2q(self, channel: NoiseChannel2, q0: int, q1: int) -> None:
        """Appends a two-qubit noise channel on (`q0`, `q1`); bit 0 of the Kraus index is `q0`."""
    # ---- bytes, pickling and copies (one versioned binary encoding)
    def to_bytes(self) -> bytes:
        """The circuit in a compact binary encoding (read back with `from_bytes`)."""
    @staticmethod
    def from_bytes(data: bytes | bytearray | memoryview) -> Circuit:
        """A circuit from `to_bytes` output; ValueError for data that is not one."""
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: bytes) -> None: ...
    def __copy__(self) -> Circuit: ...
    def __deepcopy__(self, memo: Any) -> Circuit: ...

@final
class SimulationResult(metaclass=_NativeClassType):
    # Made only by the module's functions; calling the class raises TypeError.
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    def __repr__(self) -> str: ...
    def counts(self) -> dict[str, int]:
        """{bit string: count}; classical bit 0 (or qubit 0 after measure_all) is the last character."""
    def statevector(self) -> _ComplexArray:
        """The final amplitudes (2^n), index bit q = qubit q; complex64 for single precision."""
    def probabilities(self) -> _RealArray:
        """|amplitude|^2 per basis state (or the density matrix's diagonal)."""
    def expectation(self, terms: Sequence[_PauliTerm]) -> float:
        """Re Σ c·⟨P⟩ for terms (codes, re, im), codes[q] the Pauli of qubit q (0=I 1=X 2=Y 3=Z)."""
    def density_matrix(self) -> _ComplexArray:
        """The final density matrix (2^n x 2^n) of a density-matrix run."""
    @property
    def precision(self) -> str:
        """"f64" or "f32"."""
    @property
    def backend(self) -> str:
        """"statevector", "density_matrix", "mps" or "sparse" (GPU runs report their CPU kind)."""
    @property
    def mps_max_bond_dim(self) -> int | None:
        """The MPS bond limit of the run (None for other methods)."""
    @property
    def mps_final_norm_sq(self) -> float | None:
        """The squared norm the MPS kept (1 when nothing was truncated)."""
    @property
    def mps_truncation_error_sum(self) -> float | None:
        """The weight the MPS discarded in all."""
    @property
    def mps_trunc_threshold(self) -> float | None:
        """The MPS truncation threshold of the run (0.0: off)."""
    @property
    def mps_observed_max_bond_dim(self) -> int | None:
        """The largest bond dimension the MPS reached."""
    @property
    def sparse_nnz(self) -> int | None:
        """The number of non-zero amplitudes at the end (sparse runs)."""
    @property
    def sparse_peak_nnz(self) -> int | None:
        """The largest number of non-zero amplitudes during the run."""
    # ---- pickling and copies
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: bytes) -> None: ...
    def __copy__(self) -> SimulationResult: ...
    def __deepcopy__(self, memo: Any) -> SimulationResult: ...

@final
class NoiseChannel(metaclass=_NativeClassType):
    # Made only by the static constructors; calling the class raises TypeError.
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    @staticmethod
    def bit_flip(p: float) -> NoiseChannel:
        """X with probability p."""
    @staticmethod
    def phase_flip(p: float) -> NoiseChannel:
        """Z with probability p."""
    @staticmethod
    def depolarizing(p: float) -> NoiseChannel:
        """ρ -> (1-p)ρ + p·I/2: X, Y and Z each with probability p/4."""
    @staticmethod
    def amplitude_damping(gamma: float) -> NoiseChannel:
        """Decay of |1⟩ to |0⟩ with probability gamma."""
    @staticmethod
    def phase_damping(gamma: float) -> NoiseChannel:
        """Loss of phase coherence with rate gamma."""
    @staticmethod
    def generalized_amplitude_damping(gamma: float, p: float) -> NoiseChannel:
        """Amplitude damping towards a thermal state: rate gamma, ground-state population p."""
    @staticmethod
    def custom(kraus_ops: Sequence[_Kraus]) -> NoiseChannel:
        """A channel from 2x2 Kraus matrices (rows of (re, im) pairs), checked to preserve the trace."""
    def __repr__(self) -> str: ...
    # ---- pickling and copies
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: bytes) -> None: ...
    def __copy__(self) -> NoiseChannel: ...
    def __deepcopy__(self, memo: Any) -> NoiseChannel: ...

@final
class NoiseChannel2(metaclass=_NativeClassType):
    # Made only by the static constructor; calling the class raises TypeError.
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    @staticmethod
    def custom(kraus_ops: Sequence[_Kraus]) -> NoiseChannel2:
        """A two-qubit channel from 4x4 Kraus matrices, checked to preserve the trace."""
    def __repr__(self) -> str: ...
    # ---- pickling and copies
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: bytes) -> None: ...
    def __copy__(self) -> NoiseChannel2: ...
    def __deepcopy__(self, memo: Any) -> NoiseChannel2: ...

def run(
    circuit: Circuit,
    shots: int = 1024,
    seed: int | None = None,
    precision: str = "f64",
    backend: str = "statevector",
    max_bond_dim: int = 64,
    trunc_threshold: float = 0.0,
    sparse_max_entries: int = 16777216,
    sparse_epsilon: float = 0.0,
) -> SimulationResult:
    """Simulates `circuit` with `backend` ("statevector", "density_matrix", "mps", "sparse", "wgpu", ...) and returns a SimulationResult; `shots=0` keeps only the final state."""

def tensornet_amplitude(
    circuit: Circuit,
    bitstring: Sequence[int],
    optimizer: str = "random-greedy",
    trials: int = 32,
    iters: int = 200,
    restarts: int = 4,
    seed: int | None = None,
    gpu: bool = False,
    max_width: float = 0.0,
    max_slices: int = 30,
) -> tuple[float, float]:
    """One amplitude ⟨bitstring|C|0...0⟩ as (re, im) by tensor-network contraction; bitstring[i] is qubit i."""
def tensornet_run(
    circuit: Circuit,
    shots: int = 0,
    seed: int | None = None,
    optimizer: str = "random-greedy",
    trials: int = 32,
    iters: int = 200,
    restarts: int = 4,
    gpu: bool = False,
) -> SimulationResult:
    """Contracts the whole state as a tensor network and samples `shots` counts from it."""
def tensornet_expectation(
    circuit: Circuit,
    terms: Sequence[tuple[str, float, float]],
    optimizer: str = "random-greedy",
    trials: int = 32,
    iters: int = 200,
    restarts: int = 4,
    seed: int | None = None,
) -> tuple[float, float]:
    """Σ c·⟨P⟩ as (re, im) for terms (pauli_string, re, im), the last character on qubit 0."""
def tensornet_contraction_cost(
    circuit: Circuit,
    optimizer: str = "random-greedy",
    trials: int = 32,
    iters: int = 200,
    restarts: int = 4,
    seed: int | None = None,
) -> tuple[float, float]:
    """(log10 flops, log2 width) of the contraction path found."""
def tensornet_plan(
    circuit: Circuit,
    optimizer: str = "hyper",
    trials: int = 32,
    iters: int = 200,
    restarts: int = 4,
    seed: int | None = None,
    max_width: float = 27.0,
    max_slices: int = 40,
) -> tuple[int, int, float, float]:
    """The cost of a sliced plan: (n_slices, n_configs, log2 width per worker, log10 flops)."""
def tensornet_plan_profile(
    circuit: Circuit,
    optimizer: str = "hyper",
    trials: int = 32,
    iters: int = 200,
    restarts: int = 4,
    seed: int | None = None,
    max_width: float = 27.0,
    max_slices: int = 40,
) -> dict[str, int | float]:
    """The planning steps, their timings and the largest contraction step, as a dict."""
def tensornet_plan_with_path(
    circuit: Circuit,
    optimizer: str = "hyper",
    trials: int = 32,
    iters: int = 200,
    restarts: int = 4,
    seed: int | None = None,
    max_width: float = 27.0,
    max_slices: int = 40,
) -> dict[str, Any]:
    """The profile plus the plan itself: `path` (pairs of positions) and `sliced_indices`."""
def tensornet_amplitude_worker(
    circuit: Circuit,
    bitstring: Sequence[int],
    n_workers: int,
    worker_id: int,
    optimizer: str = "hyper",
    trials: int = 32,
    iters: int = 200,
    restarts: int = 4,
    seed: int | None = None,
    max_width: float = 27.0,
    max_slices: int = 40,
    gpu: bool = False,
) -> tuple[float, float]:
    """Worker `worker_id` of `n_workers`: its share (re, im) of the sliced amplitude sum (plans itself)."""
def tensornet_amplitude_worker_with_plan(
    circuit: Circuit,
    bitstring: Sequence[int],
    path: Sequence[Sequence[int]],
    sliced_indices: Sequence[int],
    n_workers: int,
    worker_id: int,
    gpu: bool = False,
) -> tuple[float, float]:
    """A worker's share (re, im) of the sliced amplitude sum from a given path and sliced indices."""

# Tableau sampling of a Clifford circuit: {bitstring: count}, qubit 0 the last character.
def stabilizer_counts(
    circuit: Circuit,
    shots: int = 1024,
    seed: int | None = None,
    depolarizing: float = 0.0,
) -> dict[str, int]:
    """Tableau samples of a Clifford circuit, keyed by qubit (qubit 0 last)."""

# Exact amplitude ⟨x|C|0…0⟩ of a Clifford+T circuit as (re, im); bitstring[i] is qubit i.
def clifford_t_amplitude(circuit: Circuit, bitstring: Sequence[int], low_rank: bool = False) -> tuple[float, float]:
    """The exact amplitude of a Clifford+T circuit as (re, im); up to 30 T gates (50 with low_rank)."""

# ⟨ψ|H|ψ⟩ for terms (pauli_string, re, im), the last character acting on qubit 0; (re, im).
def clifford_t_expectation(circuit: Circuit, terms: Sequence[tuple[str, float, float]]) -> tuple[float, float]:
    """The exact Σ c·⟨P⟩ of a Clifford+T circuit as (re, im); up to 16 T gates."""

# Metropolis–Hastings samples: ({bitstring: count}, r_hat or None).
def clifford_t_sample(
    circuit: Circuit,
    shots: int = 1024,
    burn_in: int = 1000,
    thin: int = 2,
    chains: int = 4,
    seed: int | None = None,
) -> tuple[dict[str, int], float | None]:
    """Metropolis-Hastings samples of a Clifford+T circuit: ({bitstring: count}, r_hat or None)."""

# Clifford-augmented MPS: (Σ h·⟨ψ|P|ψ⟩, info) for terms (codes, re, im), codes[q] the Pauli of qubit
# q (0=I, 1=X, 2=Y, 3=Z); info holds observed_max_bond_dim, truncation_error_sum, n_rotations,
# n_disentanglers, n_rotations_raw, n_clifford_absorbed, lookahead and n_bond_visits as floats.
def camps_expectation(
    circuit: Circuit,
    terms: Sequence[tuple[Sequence[int], float, float]],
    max_bond_dim: int = 64,
    trunc_threshold: float = 0.0,
    disentangle: str = "fast",
    disentangle_sweeps: int = 1,
    preprocess: bool = True,
    disentangle_objective: str = "rank",
    lookahead: int = 0,
) -> tuple[float, dict[str, float]]:
    """Σ h·⟨P⟩ of a near-Clifford circuit by the Clifford-augmented MPS, with statistics: (value, info)."""

def tensornet_amplitude_batch(
    circuit: Circuit,
    bitstrings: Sequence[Sequence[int]],
    optimizer: str = "random-greedy",
    trials: int = 32,
    iters: int = 200,
    restarts: int = 4,
    seed: int | None = None,
) -> list[tuple[float, float]]:
    """Amplitudes (re, im) of several bit strings, one contraction path for all."""
