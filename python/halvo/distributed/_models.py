"""The model a worker opens once and reuses for every task of a run, checked
against the file the client opened, so that a worker never evaluates a
different model under the same name."""

import os
import socket
import threading
from dataclasses import dataclass

import halvo

# Models kept open per process; more are dropped oldest first (a dropped
# Model unmaps its file once no running task holds it).
_KEEP = 8

_lock = threading.Lock()
_open: "dict[Expected, halvo.Model]" = {}
_opened = 0


class WorkerModelError(RuntimeError):
    """A worker could not open the model, or opened a different one.

    worker names the worker (its address, host and process), path is the
    path it opened, reason the cause."""

    def __init__(self, worker: str, path: str, reason: str) -> None:
        super().__init__(worker, path, reason)
        self.worker, self.path, self.reason = worker, path, reason

    def __str__(self) -> str:
        return f"worker {self.worker}: {self.path}: {self.reason}"


@dataclass(frozen=True)
class Expected:
    """The model the client opened: what every worker's file must be."""

    path: str
    fingerprint: int
    layers: int
    dim: int
    hidden: int

    @classmethod
    def of(cls, path: "os.PathLike[str] | str") -> "Expected":
        with halvo.Model(path) as model:
            return cls(os.fspath(path), model.fingerprint, model.layers, model.dim, model.hidden)

    def describe(self) -> str:
        return describe(self.fingerprint, self.layers, self.dim, self.hidden)


def describe(fingerprint: int, layers: int, dim: int, hidden: int) -> str:
    return f"fingerprint {fingerprint:016x}, {layers} layers, dim {dim}, hidden {hidden}"


def worker_name() -> str:
    """The worker running this task: address, host and process."""
    place = f"{socket.gethostname()}, pid {os.getpid()}"
    try:
        from distributed import get_worker

        return f"{get_worker().address} ({place})"
    except ValueError:
        return place


def model_for(expected: Expected) -> halvo.Model:
    """The open model of this process for `expected`, opened on first use;
    WorkerModelError when the file cannot be opened or is another model."""
    global _opened
    with _lock:
        model = _open.get(expected)
        if model is not None:
            return model
        try:
            model = halvo.Model(expected.path)
        except halvo.ModelError as e:
            raise WorkerModelError(worker_name(), expected.path, str(e)) from None
        _opened += 1
        found = describe(model.fingerprint, model.layers, model.dim, model.hidden)
        if found != expected.describe():
            model.close()
            raise WorkerModelError(
                worker_name(),
                expected.path,
                f"this worker's file has {found}; the client opened one with "
                f"{expected.describe()}",
            )
        for other in [e for e in _open if e.path == expected.path]:
            del _open[other]
        while len(_open) >= _KEEP:
            del _open[next(iter(_open))]
        _open[expected] = model
        return model


def opened() -> int:
    """How many model files this process has opened (for tests)."""
    return _opened
