"""The cluster's workers watched during a run: a worker that leaves (lost,
partitioned away, shut down) or joins is said on the "halvo.distributed"
logger. The scheduler runs a lost worker's tasks again on the others, so
the answer does not change; the message says why a run slows down or
waits."""

import contextlib
import logging
import threading
from typing import Iterator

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
def watched(client) -> Iterator[None]:
    """The workers watched on a thread of their own while the block runs."""
    stop = threading.Event()
    thread = threading.Thread(target=_watch, args=(client, _workers(client), stop), daemon=True,
                              name="halvo-worker-watch")
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()
