"""The model a worker opens once and reuses for every task of a run, checked
against the file the client opened, so that a worker never evaluates a
different model under the same name: at the first task, and before and
after every task by the file's identity (device, inode, size, modification
and change times), again by its fingerprint when that moved or while the
file is too recently changed for its times to show a further change."""

import os
import socket
import threading
import time
from dataclasses import dataclass
from typing import Callable, TypeVar

import halvo

# Models kept open per process; more are dropped oldest first (a dropped
# Model unmaps its file once no running task holds it).
_KEEP = 8

# A file whose change time is this close to the moment its fingerprint was
# taken may change again without its times moving (they tick coarsely, and
# a network file system's clock is not this host's): its fingerprint is
# taken again at each task until it is older.
_SETTLE_NS = 2_000_000_000

# Tasks tried on a file that changes under each of them before giving up.
_ATTEMPTS = 3

_lock = threading.Lock()
_open: "dict[Expected, _Opened]" = {}
_opened = 0
_checked = 0

T = TypeVar("T")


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


@dataclass
class _Opened:
    model: halvo.Model
    identity: tuple
    settled: bool  # last changed long enough before the fingerprint was taken


def _identity(path: str) -> tuple:
    st = os.stat(path)
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns


def _fail(expected: Expected, reason: str) -> WorkerModelError:
    return WorkerModelError(worker_name(), expected.path, reason)


def _open_checked(expected: Expected, kept: bool = True) -> _Opened:
    """The file at the path, opened and compared with the client's, its
    identity the same before and after the opening; `kept` counts it as a
    model opened for tasks."""
    global _opened
    for _ in range(_ATTEMPTS):
        try:
            before = _identity(expected.path)
            looked = time.time_ns()
            model = halvo.Model(expected.path)
            after = _identity(expected.path)
        except halvo.ModelError as e:
            raise _fail(expected, str(e)) from None
        except OSError as e:
            raise _fail(expected, f"cannot open {expected.path}: {e.strerror}") from None
        if before != after:
            model.close()
            continue
        _opened += kept
        found = describe(model.fingerprint, model.layers, model.dim, model.hidden)
        if found != expected.describe():
            model.close()
            raise _fail(expected, f"this worker's file has {found}; the client opened one "
                        f"with {expected.describe()}")
        return _Opened(model, after, looked - after[4] > _SETTLE_NS)
    raise _fail(expected, "the file changed each time it was opened")


def _fresh(expected: Expected, entry: _Opened) -> bool:
    """Whether the entry's file is unchanged: the same identity and, for a
    file not yet settled, the same fingerprint taken again."""
    global _checked
    try:
        if _identity(expected.path) != entry.identity:
            return False
    except OSError:
        return False
    if entry.settled:
        return True
    _checked += 1
    again = _open_checked(expected, kept=False)
    again.model.close()
    if again.identity != entry.identity:
        return False
    entry.settled = again.settled
    return True


def _current(expected: Expected) -> _Opened:
    """The cached model for `expected` if its file is still the one opened,
    else the file opened again (and checked). A model dropped here is not
    closed: a task on another thread may still be using it."""
    with _lock:
        entry = _open.get(expected)
        if entry is not None:
            if _fresh(expected, entry):
                return entry
            del _open[expected]
        entry = _open_checked(expected)
        for other in [e for e in _open if e.path == expected.path]:
            del _open[other]
        while len(_open) >= _KEEP:
            del _open[next(iter(_open))]
        _open[expected] = entry
        return entry


def on_model(expected: Expected, task: "Callable[[halvo.Model], T]") -> T:
    """task(model) on this process's open model for `expected`, the file
    checked before and after: a result computed while the file changed is
    computed again on the file as it is now, and a file that is no longer
    the client's model fails with WorkerModelError."""
    for _ in range(_ATTEMPTS):
        entry = _current(expected)
        try:
            result = task(entry.model)
        except halvo.ModelError:
            # Cut short under the task: the next attempt opens it anew.
            result = None
            entry.identity = ()
        try:
            with _lock:
                if _fresh(expected, entry):
                    return result
        except WorkerModelError:
            pass
        with _lock:
            if _open.get(expected) is entry:
                del _open[expected]
    raise _fail(expected, f"the file changed under each of {_ATTEMPTS} attempts at the task")


def model_for(expected: Expected) -> halvo.Model:
    """The open model of this process for `expected`, opened on first use
    and checked as on_model checks it before a task; WorkerModelError when
    the file cannot be opened or is another model."""
    return _current(expected).model


def checked_model(expected: Expected) -> halvo.Model:
    """The client's file opened again, still the model a run began with;
    WorkerModelError, naming the client, when it is not."""
    place = f"the client ({socket.gethostname()}, pid {os.getpid()})"
    try:
        model = halvo.Model(expected.path)
    except halvo.ModelError as e:
        raise WorkerModelError(place, expected.path, str(e)) from None
    found = describe(model.fingerprint, model.layers, model.dim, model.hidden)
    if found != expected.describe():
        model.close()
        raise WorkerModelError(place, expected.path, f"the file now has {found}; the run began "
                               f"with {expected.describe()}")
    return model


def opened() -> int:
    """How many model files this process has opened and kept (for tests)."""
    return _opened


def checked() -> int:
    """How many times a file not yet settled was fingerprinted again (for
    tests)."""
    return _checked
