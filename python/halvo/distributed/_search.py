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


def check_range(seed, zero_bits: int, start: int, count: Optional[int]) -> "tuple[bytes, int]":
    """The seed as bytes and the count (None: to 2**32 - 1), under
    Model.search's rules."""
    seed = _arguments.bytes32(seed, "seed")
    _arguments.integer(zero_bits, "zero_bits", 0, 256)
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


def run_search(client, expected: Expected, seed, zero_bits: int, start: int = 0,
               count: Optional[int] = None, chunk: Optional[int] = None, threads: int = 1,
               progress: Optional[bool] = None, interruptible: bool = False) -> SearchResult:
    """search() with its figures; with interruptible, Ctrl-C returns what
    was done (interrupted set) instead of raising KeyboardInterrupt. Either
    way the cluster's tasks of this search are cancelled."""
    from distributed import as_completed

    seed, count = check_range(seed, zero_bits, start, count)
    threads = _arguments.threads(threads)
    # Chunks of the default size shrink towards the end of the range, so
    # that the last ones end together; a chunk the caller gives stays.
    shrink = chunk is None
    if chunk is not None and (not isinstance(chunk, int) or isinstance(chunk, bool) or chunk < 1):
        raise ValueError(f"chunk must be at least 1, not {chunk!r}")
    end = start + count
    step = _sizes.search_step(threads)
    name = f"halvo-search-{uuid.uuid4().hex[:12]}"
    shown = Progress(progress)
    pending = {}  # future: (first nonce, nonces) of its chunk
    # Its own loop: by default it takes the last client's of this process.
    # Without results: a result is gathered only for a future still
    # wanted, on this thread, so that no gather is in flight for a future
    # this search cancels (the scheduler shuts down a worker that no longer
    # has a key it is gathering).
    completed = as_completed(loop=client.loop)
    best: Optional[int] = None
    best_future = None
    tried = done = 0
    next_begin = start
    window, window_checked, slots = 0, -1.0, 1

    # Chunks go out a batch at a time, whenever half the window is done:
    # each submission costs the client far more than its size.
    def refill() -> None:
        nonlocal next_begin, window, window_checked, slots
        if time.monotonic() - window_checked > 1:
            slots = max(1, cluster_threads(client) // threads)
            window = 2 * slots + 2
            window_checked = time.monotonic()
        if len(pending) > window // 2:
            return
        limit = end if best is None else best
        begins, counts = [], []
        following = next_begin
        while following < limit and len(pending) + len(begins) < window:
            n = _sizes.tail_size(chunk, end - following, slots, step) if shrink else chunk
            begins.append(following)
            counts.append(min(n, end - following))
            following += counts[-1]
        if not begins:
            return
        futures = client.map(search_chunk, [expected] * len(begins), [seed] * len(begins),
                             [zero_bits] * len(begins), begins, counts,
                             [threads] * len(begins), key=[f"{name}-{b}" for b in begins],
                             pure=False)
        for f, b, n in zip(futures, begins, counts):
            pending[f] = (b, n)
        completed.update(futures)
        next_begin = following

    # Every nonce below this one was tried: the first chunk not done.
    def resume() -> int:
        return min([*(b for b, _ in pending.values()), next_begin if best is None else best])

    with _workers.watched(client):
        try:
            if chunk is None:
                chunk = _sizes.search_chunk(_sizes.measured_rate(client, expected, threads),
                                            threads)
            refill()
            while pending:
                f = next(completed)
                begin, n = pending.pop(f, (None, 0))
                if begin is None:
                    continue
                try:
                    hit = f.result()
                except KeyboardInterrupt:
                    pending[f] = begin, n
                    raise
                done += 1
                if hit is not None:
                    tried += hit - begin + 1
                    if best is None or hit < best:
                        best, best_future = hit, f
                        above = [g for g, (b, _) in pending.items() if b > best]
                        for g in above:
                            del pending[g]
                        client.cancel(above)
                else:
                    tried += n
                seconds = shown.seconds()
                rate = tried / seconds if seconds > 0 else 0
                shown.show(f"{done} chunks, {si(tried)} of {si(end - start)} nonces tried, "
                           f"{rate_text(tried, seconds)}{expected_text(rate, zero_bits)}")
                refill()
        except KeyboardInterrupt:
            if not interruptible:
                raise
            return SearchResult(None, tried, shown.seconds(), interrupted=True, resume=resume())
        finally:
            # A future whose gather a Ctrl-C interrupted is dropped, not
            # cancelled: its gather may still be in flight.
            wanted = [g for g in pending if g.status != "finished"]
            if wanted:
                client.cancel(wanted)
            shown.finish()
    if best is None:
        return SearchResult(None, tried, shown.seconds(), resume=end)
    digest = _checked_hit(client, expected, seed, zero_bits, best, best_future)
    return SearchResult(best, tried, shown.seconds(), digest=digest, resume=best + 1)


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
