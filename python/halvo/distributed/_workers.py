"""The cluster's workers checked before a run sends them work (each must
import this version of halvo and open the model as the client did), and
watched during it: a worker that leaves (lost,
partitioned away, shut down) or joins is said on the "halvo.distributed"
logger. The scheduler runs a lost worker's tasks again on the others, so
the answer does not change; the message says why a run slows down or
waits."""

import contextlib
import logging
import threading
from typing import Iterator

from ._models import WorkerModelError

log = logging.getLogger("halvo.distributed")

# Seconds between two looks at the scheduler's workers.
INTERVAL = 1.0


def _workers(client) -> set:
    return set(client.scheduler_info()["workers"])


def _watch(client, known: set, stop: threading.Event) -> None:
    # A last look once the run has ended: a worker lost near its end
    # changed how it ended.
    ended = False
    while not ended:
        ended = stop.wait(INTERVAL)
        try:
            now = _workers(client)
        except Exception:  # noqa: BLE001 - the run itself reports a lost scheduler
            continue
        for worker in sorted(known - now):
            log.warning("worker %s left the cluster; its tasks go to the others", worker)
        for worker in sorted(now - known):
            log.warning("worker %s joined the cluster", worker)
        if known and not now:
            log.warning("no worker is left; the run waits for one")
        known = now


@contextlib.contextmanager
def watched(client, expected=None) -> Iterator[None]:
    """The workers checked (check), then watched on a thread of their own
    while the block runs."""
    check(client, expected)
    stop = threading.Event()
    thread = threading.Thread(target=_watch, args=(client, _workers(client), stop), daemon=True,
                              name="halvo-worker-watch")
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()


# The check a worker runs before any task: written without the package, so
# that it runs, and says so, on a worker whose interpreter cannot import it
# (a function of a module the worker cannot import would fail to arrive).
# Its module name is none the workers have, so that it travels by value.
_PROBE_SOURCE = '''
def probe(version, model):
    import os, socket, sys
    found = {"python": sys.executable, "host": socket.gethostname(), "pid": os.getpid()}
    try:
        import halvo
    except ImportError as e:
        found["problem"] = f"cannot import halvo: {e}"
        return found
    if getattr(halvo, "__version__", None) != version:
        found["problem"] = (f"has halvo {getattr(halvo, '__version__', None)} "
                            f"({os.path.dirname(halvo.__file__)}), the client {version}")
        return found
    if model is not None:
        from halvo.distributed import _models
        try:
            _models.model_for(_models.Expected(*model))
        except _models.WorkerModelError as e:
            found["problem"] = f"{e.path}: {e.reason}"
    return found
'''


# The workers that passed, by client and model, so that a run checks only
# those it has not seen.
_passed: "dict[tuple, set]" = {}


def _probe():
    namespace = {"__name__": "halvo_worker_check"}
    exec(compile(_PROBE_SOURCE, "<halvo worker check>", "exec"), namespace)
    return namespace["probe"]


class WorkerCheckError(WorkerModelError):
    """Workers that cannot run the tasks: without the package, with another
    version of it, or unable to open the model as the client did.

    failures maps each such worker's address to its interpreter (with host
    and process) and the reason; worker and reason are the first's, path is
    the model's path (None for a check without a model)."""

    def __init__(self, failures: "dict[str, tuple[str, str]]", total: int,
                 path: "str | None") -> None:
        address = min(failures)
        super().__init__(f"{address} ({failures[address][0]})", path, failures[address][1])
        self.failures, self.total = failures, total

    def __str__(self) -> str:
        lines = [f"worker {address} ({python}): {reason}"
                 for address, (python, reason) in sorted(self.failures.items())]
        if len(lines) > 1:
            lines.insert(0, f"{len(lines)} of {self.total} workers cannot run the tasks:")
        if any(reason.startswith(("cannot import halvo", "has halvo"))
               for _, reason in self.failures.values()):
            lines.append("start every worker with an interpreter that imports this halvo, as "
                         "`PYTHON -m dask worker SCHEDULER` does with the venv's PYTHON")
        return "\n".join(lines)


def check(client, expected=None, workers=None) -> None:
    """WorkerCheckError, before any task is sent, naming every worker (of
    `workers`, by default all) that cannot import this version of halvo
    or, given the client's Expected model, open it as the client did."""
    import halvo

    if workers is None:
        workers = sorted(_workers(client))
    key = id(client), expected, halvo.__version__
    done = _passed.get(key, set())
    workers = [w for w in workers if w not in done]
    if not workers:
        return
    model = None
    if expected is not None:
        model = (expected.path, expected.fingerprint, expected.layers, expected.dim,
                 expected.hidden)
    answers = client.run(_probe(), halvo.__version__, model, workers=workers, on_error="return")
    failures = {}
    for address, found in answers.items():
        if isinstance(found, BaseException):
            failures[address] = ("interpreter unknown", f"{type(found).__name__}: {found}")
        elif "problem" in found:
            failures[address] = (f"{found['python']} on {found['host']}, pid {found['pid']}",
                                 found["problem"])
    if failures:
        raise WorkerCheckError(failures, len(answers), model and model[0])
    _passed[key] = done | set(answers)
