"""Nonce search over a Dask cluster: the range cut into chunks, handed out in
increasing order a window at a time; a hit cancels only the chunks above it,
and the answer waits for every chunk below it, so it is the smallest
qualifying nonce whatever the number of workers."""

import time
import uuid
from dataclasses import dataclass
from typing import Optional

from . import _sizes
from ._models import Expected, model_for
from ._progress import Progress, expected_text, rate_text, si

NONCES = 1 << 32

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

    model = model_for(expected)
    worker = get_worker()
    key = worker.get_current_task()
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


def check_range(seed, zero_bits: int, start: int, count: int) -> bytes:
    seed = bytes(memoryview(seed))
    if len(seed) != 32:
        raise ValueError(f"seed must be 32 bytes, not {len(seed)}")
    limits = (("zero_bits", zero_bits, 0, 256), ("start", start, 0, NONCES - 1))
    for name, value, low, high in limits:
        if not isinstance(value, int) or isinstance(value, bool):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
        if not low <= value <= high:
            raise ValueError(f"{name} must be {low} to {high}, not {value}")
    if not isinstance(count, int) or isinstance(count, bool) or count < 0:
        raise ValueError(f"count must be an int of at least 0, not {count!r}")
    return seed


def cluster_threads(client) -> int:
    return sum(client.nthreads().values())


def run_search(client, expected: Expected, seed, zero_bits: int, start: int = 0,
               count: int = NONCES, chunk: Optional[int] = None, threads: int = 1,
               progress: Optional[bool] = None, interruptible: bool = False) -> SearchResult:
    """search() with its figures; with interruptible, Ctrl-C returns what
    was done (interrupted set) instead of raising KeyboardInterrupt. Either
    way the cluster's tasks of this search are cancelled."""
    from distributed import as_completed

    seed = check_range(seed, zero_bits, start, count)
    if not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads!r}")
    # Chunks of the default size shrink towards the end of the range.
    shrink = chunk is None
    if chunk is None:
        chunk = _sizes.search_chunk(expected.layers, expected.dim, expected.hidden, threads)
    if not isinstance(chunk, int) or chunk < 1:
        raise ValueError(f"chunk must be at least 1, not {chunk!r}")
    end = min(start + count, NONCES)
    name = f"halvo-search-{uuid.uuid4().hex[:12]}"
    shown = Progress(progress)
    pending = {}  # future: (first nonce, nonces) of its chunk
    # Its own loop: by default it takes the last client's of this process.
    completed = as_completed(loop=client.loop, with_results=True)
    best: Optional[int] = None
    tried = done = 0
    next_begin = start
    window, window_checked, slots = 0, -1.0, 1
    step = _sizes.search_step(threads)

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

    try:
        refill()
        while pending:
            f, hit = next(completed)
            begin, n = pending.pop(f, (None, 0))
            if begin is None:
                continue
            done += 1
            if hit is not None:
                tried += hit - begin + 1
                if best is None or hit < best:
                    best = hit
                    above = [g for g, (b, _) in pending.items() if b > best]
                    for g in above:
                        del pending[g]
                    client.cancel(above)
            else:
                tried += n
            seconds = shown.seconds()
            rate = tried / seconds if seconds > 0 else 0
            shown.show(f"{done} chunks done, {si(tried)} of {si(end - start)} nonces tried, "
                       f"{rate_text(tried, seconds)}{expected_text(rate, zero_bits)}")
            refill()
    except KeyboardInterrupt:
        if not interruptible:
            raise
        return SearchResult(None, tried, shown.seconds(), interrupted=True)
    finally:
        if pending:
            client.cancel(list(pending))
        shown.finish()
    return SearchResult(best, tried, shown.seconds())


def search(client, model_path, seed, zero_bits: int, start: int = 0, count: int = NONCES, *,
           chunk: Optional[int] = None, threads: int = 1,
           progress: Optional[bool] = None) -> Optional[int]:
    """The smallest nonce of start .. start + count - 1 (2**32 - 1 at most)
    whose digest under the model has its lowest zero_bits bits zero, or None:
    the answer of `halvo search` and Model.search.

    client is a distributed.Client. The client opens model_path for its
    fingerprint and dimensions; each worker opens the same path (as given,
    so relative to the worker's directory) once, and a task on a worker
    whose file differs, or cannot be opened, fails with WorkerModelError.
    chunk nonces go to a task (by default enough for about a second of one
    thread on the default model, scaled by the model's size); each task
    evaluates on `threads` threads. progress shows chunks and digests per
    second on stderr (default: when it is a terminal). Ctrl-C cancels the
    search's tasks and raises KeyboardInterrupt."""
    return run_search(client, Expected.of(model_path), seed, zero_bits, start, count, chunk,
                      threads, progress).nonce
