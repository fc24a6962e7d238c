"""Drive the halsim host from Python (see docs/python.md)."""
import os
from typing import Any, Callable, NamedTuple, Optional, Sequence, Union

Value = Union[bool, int, float]
PathLike = Union[str, "os.PathLike[str]"]

class Error(Exception):
    """A failed halsim operation; the message is halsim's own."""

class CompInfo(NamedTuple):
    name: str
    id: int
    module: Optional[str]
    ready: bool

class PinInfo(NamedTuple):
    name: str
    owner: str
    type: str  # 'bit', 's32' or 'float'
    dir: str  # 'in', 'out' or 'io'
    value: Value
    signal: Optional[str]

class ParamInfo(NamedTuple):
    name: str
    owner: str
    type: str
    dir: str  # 'ro' or 'rw'
    value: Value

class FunctInfo(NamedTuple):
    name: str
    owner: str
    uses_fp: bool
    thread: Optional[str]

class SignalInfo(NamedTuple):
    name: str
    type: str
    value: Value
    writer: Optional[str]
    pins: list[str]

class ThreadInfo(NamedTuple):
    name: str
    period_ns: int
    fp: bool
    functs: list[str]
    periods: int
    exec_min_ns: int
    exec_mean_ns: float
    exec_max_ns: int
    wakeups: int
    latency_mean_ns: float
    latency_p99_ns: int
    latency_max_ns: int
    overruns: int

class Violation(NamedTuple):
    property: str  # the expression, as explore prints it
    kind: str  # 'never' or 'always-reachable'
    periods: int  # of the shortest counterexample
    dead_ends: int  # always-reachable: states that can never reach it; else 0
    counterexample: Optional[str]  # the script's path; None without config

class ExploreResult(NamedTuple):
    states: int
    transitions: int
    depth: int
    seconds: float
    violations: list[Violation]
    partial: bool  # max_states ended it: no property is decided

class Component:
    """A userspace component served from Python; its update is called
    between periods, never on a real-time thread."""
    @property
    def name(self) -> str: ...
    @property
    def interval(self) -> float: ...
    @property
    def is_ready(self) -> bool: ...
    @property
    def pins(self) -> list[str]: ...
    update: Optional[Callable[["Component"], Any]]
    def pin(self, name: str, type: str, dir: str) -> str:
        """Declares pin NAME.name ('bit'|'s32'|'float', 'in'|'out'|'io'); returns its full name."""
    def ready(self) -> None: ...
    def __getitem__(self, pin: str) -> Value: ...
    def __setitem__(self, pin: str, value: Value) -> None: ...

class CampaignResult:
    status: int
    summary: str
    out: "os.PathLike[str]"
    cells: list[dict[str, str]]
    counts: dict[str, int]
    stderr: str

def campaign(path: PathLike, out: Optional[PathLike] = None, workers: Optional[int] = None,
             scheduler: Optional[str] = None, module_path: Sequence[PathLike] = ()) -> CampaignResult: ...

def assert_matches_golden(path: PathLike, golden: Optional[PathLike] = None, *, abs: float = 0, rel: float = 0,
                          lag: int = 0, period: Optional[int] = None, include: Sequence[str] = (),
                          exclude: Sequence[str] = ()) -> None: ...

class Batch:
    """with host.batch(): the block's addf and delf reach running threads as one plan."""
    def __enter__(self) -> "Batch": ...
    def __exit__(self, *exc: object) -> bool: ...

class Host:
    """The process's host, reset to an empty registry; one at a time. Threads
    may share it: calls that run periods or commands run one at a time."""
    tmp_path: Any  # set by the pytest plugin's host fixture
    def __init__(self, module_path: Optional[Sequence[str]] = None, shmem: int = 1048576) -> None: ...
    def __enter__(self) -> "Host": ...
    def __exit__(self, *exc: object) -> bool: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def running(self) -> bool: ...
    @property
    def recordings(self) -> list[str]: ...

    def load(self, module: str, *params: str, **named: Union[str, int, float, Sequence[Any]]) -> None: ...
    def unload(self, module: str) -> None: ...
    def modules(self) -> list[str]: ...

    def getp(self, name: str) -> Value: ...
    def gets(self, signal: str) -> Value: ...
    def get(self, name: str) -> Value: ...
    def setp(self, name: str, value: Value) -> None: ...
    def sets(self, signal: str, value: Value) -> None: ...
    def net(self, signal: str, *pins: str) -> None: ...
    def unlinkp(self, pin: str) -> None: ...

    def newthread(self, name: str, period_ns: int, fp: bool = True) -> None: ...
    def addf(self, funct: str, thread: str, position: int = -1) -> None: ...
    def delf(self, funct: str, thread: Optional[str] = None) -> None: ...
    def step(self, n: int = 1, thread: Optional[str] = None) -> None: ...
    def start(self, cpu: Union[int, str, None] = None) -> None: ...
    def batch(self) -> "Batch": ...
    def serve_modbus(self, port: int, map_path: str, step: bool = False, read_only: bool = False,
                     address: str = "127.0.0.1") -> int: ...
    def stop_modbus(self) -> None: ...
    def serve_opcua(self, port: int, patterns: Optional[Sequence[str]] = None, read_only: bool = False,
                    address: str = "127.0.0.1") -> str: ...
    def stop_opcua(self) -> None: ...
    def stop(self) -> None: ...
    def wait(self, name: str, value: Value, periods: int = 100000, tolerance: Optional[float] = None,
             op: str = "==") -> int: ...

    def record(self, path: PathLike, *patterns: str) -> None: ...
    def record_stop(self) -> None: ...
    def messages(self) -> list[str]: ...
    def inject(self, op: str, n: Optional[int] = None, code: int = -12) -> None: ...
    def kins_forward(self, joints: Sequence[float], pose: Optional[Sequence[float]] = None) -> tuple[float, ...]: ...
    def kins_inverse(self, pose: Sequence[float]) -> tuple[float, ...]: ...
    def show(self, kind: str, pattern: str = "*") -> list[Any]:
        """kind 'comp'|'pin'|'param'|'funct'|'sig'|'thread': a list of CompInfo, PinInfo, ... ."""

    def free(self, name: str, values: Sequence[Value]) -> None:
        """explore() may give this unlinked input pin or undriven signal any of values in every period."""
    def never(self, expr: str) -> None:
        """A property for explore(): expr holds in no reachable state."""
    def always_reachable(self, expr: str) -> None:
        """A property for explore(): from every reachable state some path still reaches expr."""
    def explore(self, max_states: Optional[int] = None, counterexamples: Optional[PathLike] = None,
                config: Optional[PathLike] = None) -> ExploreResult:
        """Every state reachable from this one; counterexample scripts source config (none without it)."""

    def component(self, name: str, update: Optional[Callable[[Component], Any]] = None,
                  interval: float = 0.01) -> Component: ...
    def run(self, text: str) -> str: ...
