"""Nonce search over a Dask cluster: the range cut into chunks, handed out in
increasing order a window at a time; a hit cancels only the chunks above it,
and the answer waits for every chunk below it, so it is the smallest
qualifying nonce whatever the number of workers."""

import time
import uuid
from dataclasses import dataclass
from typing import Optional

from . import _arguments, _sizes, _workers
from ._models import Expected, WorkerModelError, checked_model, on_model
from ._progress import Progress, expected_text, rate_text, si

NONCES = _arguments.NONCES

# A task looks between slices of its chunk whether it is still wanted, so
# that a cancelled chunk frees its thread within about this long.
_SLICE_SECONDS = 0.5


def _still_wanted(worker, key) -> bool:
    task = worker.state.tasks.get(key)
    return task is not None and task.state != "cancelled"


def search_chunk(expected: Expected, seed: bytes, zero_bits: int, begin: int, count: int,
                 threads: int) -> Optional[int]:
    """The task: the smallest qualifying nonce of [begin, begin + count) or
    None, found by the worker's open model in slices."""
    from distributed import get_worker

    worker = get_worker()
    key = worker.get_current_task()
    return on_model(expected, lambda model: _search_slices(model, worker, key, seed, zero_bits,
                                                           begin, count, threads))


def _search_slices(model, worker, key, seed: bytes, zero_bits: int, begin: int, count: int,
                   threads: int) -> Optional[int]:
    done, step = 0, _sizes.search_step(threads)
    while done < count:
        if not _still_wanted(worker, key):
            return None
        n = min(step, count - done)
        started = time.monotonic()
        hit = model.search(seed, zero_bits, begin + done, n, threads)
        if hit is not None:
            return hit
        done += n
        seconds = time.monotonic() - started
        if seconds < _SLICE_SECONDS / 2:
            step *= 2
    return None


@dataclass
class SearchResult:
    nonce: Optional[int]
    tried: int  # digests computed by the chunks below the answer and up to it
    seconds: float
    interrupted: bool = False
    # The digest of the nonce, checked by the client on its own file.
    digest: Optional[bytes] = None
    # Every nonce from start below this one was tried, up to 2**32.
    resume: int = 0


def check_range(seed, zero_bits: int, start: int, count: Optional[int],
                dim: int) -> "tuple[bytes, int]":
    """The seed as bytes and the count (None: to 2**32 - 1), under
    Model.search's rules for a model of `dim`."""
    seed = _arguments.bytes32(seed, "seed")
    _arguments.zero_bits(zero_bits, dim)
    _arguments.nonce(start, "start")
    if count is None:
        return seed, NONCES - start
    return seed, _arguments.integer(count, "count", 0, NONCES - start)


def cluster_threads(client) -> int:
    return sum(client.nthreads().values())


def has_zero_bits(digest: bytes, zero_bits: int) -> bool:
    """Digest bits 0 to zero_bits - 1 zero, bit k being bit k % 8 of byte k // 8."""
    return int.from_bytes(digest, "little") & ((1 << zero_bits) - 1) == 0


def _checked_hit(client, expected: Expected, seed: bytes, zero_bits: int, hit: int,
                 future) -> bytes:
    """The digest of the hit under the client's own file, which must still
    be the model the search began with; WorkerModelError, naming the worker
    that reported it, when the hit does not qualify."""
    with checked_model(expected) as model:
        digest = model.digest(seed, hit)
    if has_zero_bits(digest, zero_bits):
        return digest
    holders = client.who_has([future]).get(future.key) or ["a worker since gone"]
    raise WorkerModelError(", ".join(holders), expected.path,
                           f"reported nonce {hit}, whose digest {digest.hex()} under the "
                           f"client's model has not its lowest {zero_bits} bits zero")


class _Run:
    """The state of one search on the cluster: its chunks out (pending),
    the best hit so far and the figures."""

    def __init__(self, client, expected: Expected, seed: bytes, zero_bits: int, start: int,
                 end: int, chunk: Optional[int], threads: int, shown: Progress) -> None:
        from distributed import as_completed

        self.client, self.expected, self.seed, self.zero_bits = client, expected, seed, zero_bits
        self.start, self.end, self.chunk, self.threads, self.shown = (start, end, chunk, threads,
                                                                      shown)
        # Chunks of the default size shrink towards the end of the range, so
        # that the last ones end together; a chunk the caller gives stays.
        self.shrink = chunk is None
        self.step = _sizes.search_step(threads)
        self.name = f"halvo-search-{uuid.uuid4().hex[:12]}"
        self.pending = {}  # future: (first nonce, nonces) of its chunk
        # Its own loop: by default it takes the last client's of this
        # process. Without results: a result is gathered only for a future
        # still wanted, on this thread, so that no gather is in flight for a
        # future this search cancels (the scheduler shuts down a worker that
        # no longer has a key it is gathering).
        self.completed = as_completed(loop=client.loop)
        self.best: Optional[int] = None
        self.best_future = None
        self.tried = self.done = 0
        self.next_begin = start
        self.window, self.window_checked, self.slots = 0, -1.0, 1

    def refill(self) -> None:
        """Chunks out a batch at a time, whenever half the window is done:
        each submission costs the client far more than its size."""
        if time.monotonic() - self.window_checked > 1:
            self.slots = max(1, cluster_threads(self.client) // self.threads)
            self.window = 2 * self.slots + 2
            self.window_checked = time.monotonic()
        if len(self.pending) > self.window // 2:
            return
        limit = self.end if self.best is None else self.best
        begins, counts = [], []
        following = self.next_begin
        while following < limit and len(self.pending) + len(begins) < self.window:
            n = self.chunk
            if self.shrink:
                n = _sizes.tail_size(self.chunk, self.end - following, self.slots, self.step)
            begins.append(following)
            counts.append(min(n, self.end - following))
            following += counts[-1]
        if not begins:
            return
        k = len(begins)
        futures = self.client.map(search_chunk, [self.expected] * k, [self.seed] * k,
                                  [self.zero_bits] * k, begins, counts, [self.threads] * k,
                                  key=[f"{self.name}-{b}" for b in begins], pure=False)
        for f, b, n in zip(futures, begins, counts):
            self.pending[f] = (b, n)
        self.completed.update(futures)
        self.next_begin = following

    def take(self, f) -> None:
        """The result of a finished future: a hit cancels the chunks above."""
        begin, n = self.pending.pop(f, (None, 0))
        if begin is None:
            return
        try:
            hit = f.result()
        except KeyboardInterrupt:
            self.pending[f] = begin, n
            raise
        self.done += 1
        if hit is None:
            self.tried += n
        else:
            self.tried += hit - begin + 1
            if self.best is None or hit < self.best:
                self.best, self.best_future = hit, f
                above = [g for g, (b, _) in self.pending.items() if b > hit]
                for g in above:
                    del self.pending[g]
                self.client.cancel(above)
        seconds = self.shown.seconds()
        rate = self.tried / seconds if seconds > 0 else 0
        self.shown.show(f"{self.done} chunks, {si(self.tried)} of {si(self.end - self.start)} "
                        f"nonces tried, {rate_text(self.tried, seconds)}"
                        f"{expected_text(rate, self.zero_bits)}")

    def resume(self) -> int:
        """Every nonce below this one was tried: the first chunk not done."""
        return min([*(b for b, _ in self.pending.values()),
                    self.next_begin if self.best is None else self.best])

    def cancel(self) -> None:
        """The chunks still wanted cancelled; a future whose gather a Ctrl-C
        interrupted is dropped, not cancelled: its gather may still be in
        flight."""
        wanted = [g for g in self.pending if g.status != "finished"]
        if wanted:
            self.client.cancel(wanted)

    def run(self) -> None:
        if self.chunk is None:
            rate = _sizes.measured_rate(self.client, self.expected, self.threads)
            self.chunk = _sizes.search_chunk(rate, self.threads)
        self.refill()
        while self.pending:
            self.take(next(self.completed))
            self.refill()


def run_search(client, expected: Expected, seed, zero_bits: int, start: int = 0,
               count: Optional[int] = None, chunk: Optional[int] = None, threads: int = 1,
               progress: Optional[bool] = None, interruptible: bool = False) -> SearchResult:
    """search() with its figures; with interruptible, Ctrl-C returns what
    was done (interrupted set) instead of raising KeyboardInterrupt. Either
    way the cluster's tasks of this search are cancelled."""
    seed, count = check_range(seed, zero_bits, start, count, expected.dim)
    threads = _arguments.threads(threads)
    if chunk is not None:
        chunk = _arguments.positive(chunk, "chunk")
    shown = Progress(progress)
    run = _Run(client, expected, seed, zero_bits, start, start + count, chunk, threads, shown)
    with _workers.watched(client):
        try:
            run.run()
        except KeyboardInterrupt:
            if not interruptible:
                raise
            return SearchResult(None, run.tried, shown.seconds(), interrupted=True,
                                resume=run.resume())
        finally:
            run.cancel()
            shown.finish()
    if run.best is None:
        return SearchResult(None, run.tried, shown.seconds(), resume=run.end)
    digest = _checked_hit(client, expected, seed, zero_bits, run.best, run.best_future)
    return SearchResult(run.best, run.tried, shown.seconds(), digest=digest, resume=run.best + 1)


def search(client, model_path, seed, zero_bits: int, start: int = 0,
           count: Optional[int] = None, *,
           chunk: Optional[int] = None, threads: int = 1,
           progress: Optional[bool] = None) -> Optional[int]:
    """The smallest nonce of start .. start + count - 1 (to 2**32 - 1 when
    count is None) whose digest under the model has its lowest zero_bits bits zero, or None:
    the answer of `halvo search` and Model.search.

    client is a distributed.Client. The client opens model_path for its
    fingerprint and dimensions; each worker opens the same path (as given,
    so relative to the worker's directory) once, and a task on a worker
    whose file differs, or cannot be opened, fails with WorkerModelError.
    chunk nonces go to a task (by default about 1.5 s of a task's work,
    timed on a worker at the start); each task
    evaluates on `threads` threads. progress shows chunks and digests per
    second on stderr (default: when it is a terminal). Ctrl-C cancels the
    search's tasks and raises KeyboardInterrupt. Bad arguments raise what
    Model.search raises."""
    return run_search(client, Expected.of(model_path), seed, zero_bits, start, count, chunk,
                      threads, progress).nonce
