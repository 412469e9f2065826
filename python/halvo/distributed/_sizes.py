"""How much work one task gets: enough that what the cluster spends handing
it out stays under a hundredth of what the task computes.

A worker thread waits about OVERHEAD seconds or less between two tasks
(python/bench/distributed_bench.py measures it), so a task of TASK_SECONDS
spends under 1% on scheduling. How many digests that is depends on the
model and the workers' processors: each run times a short piece of search
on one worker first (timed_rate) and sizes its tasks from that rate.
The first and the last pieces of a run are smaller (head_size, tail_size),
so that every thread starts at once and all end together.
"""

import time

from .._halvo import _search_claim as CLAIM

OVERHEAD = 0.015
TASK_SECONDS = 100 * OVERHEAD

# A timed piece doubles until it takes this long: long enough for the
# clock, short beside a task.
TIMED_SECONDS = 0.05


def timed_rate(model, threads: int = 1) -> float:
    """Digests a second of each of `threads` threads searching `model`,
    timed on pieces of search_step(threads) nonces and more."""
    seed = bytes(32)
    # Every bit the model sets zero: a nonce qualifies once in 2**64 tries
    # at most, so every nonce is evaluated.
    zero_bits = min(model.dim, 256)
    n = search_step(threads)
    while True:
        started = time.perf_counter()
        model.search(seed, zero_bits, 0, n, threads)
        seconds = time.perf_counter() - started
        if seconds >= TIMED_SECONDS or n >= 1 << 31:
            return n / max(seconds, 1e-9) / threads
        n *= 2


def _per_task(rate: float, threads: int) -> int:
    if not rate > 0:
        raise ValueError(f"rate must be positive, not {rate!r}")
    return max(1, int(rate * threads * TASK_SECONDS))


def search_step(threads: int = 1) -> int:
    """The smallest slice of a search task on `threads` threads: one claim
    of Model.search's runner for each thread, so that none idles for want of
    a whole batch. Slices and chunks are multiples of it."""
    return CLAIM * threads


def search_chunk(rate: float, threads: int = 1) -> int:
    """Nonces per search task at `rate` digests a second a thread, a
    multiple of search_step."""
    step = search_step(threads)
    return -(-_per_task(rate, threads) // step) * step


def tail_size(full: int, left: int, slots: int, step: int = 1) -> int:
    """The size of the next piece of work when `left` remain for `slots`
    tasks at once: `full` while there is plenty, then shrinking with what is
    left (to a sixteenth of full at least), so that the last pieces end
    together instead of one task running on alone. A multiple of step."""
    size = min(full, max(full // 16, -(-left // (2 * slots))))
    return max(step, -(-size // step) * step)


# A verify task carries its triples (68 bytes each) through the scheduler;
# Dask warns of task arguments over a million bytes, and smaller parts
# cost nothing measurable.
_PART_BYTES = 900_000
_TRIPLE_BYTES = 32 + 4 + 32


# The first verify parts: a few milliseconds of sending, whatever the model.
FIRST_PART = 65_536 // _TRIPLE_BYTES


def head_size(full: int, index: int, slots: int, first: int = FIRST_PART) -> int:
    """The size of the piece of work numbered `index` (from 0) when its data
    must reach a worker first: `first` for the first `slots`, twice that for
    the next ones, and so on up to full, so that every slot starts within
    moments and what the client sends keeps ahead of what the slots finish."""
    return min(full, max(1, first) << min(index // slots, 62))


def verify_part(rate: float, threads: int = 1) -> int:
    """Triples per verify task at `rate` digests a second a thread: a check
    costs about what a digest of a search costs."""
    return min(_per_task(rate, threads), _PART_BYTES // _TRIPLE_BYTES)


def _timed_on_worker(expected, threads: int) -> float:
    from ._models import on_model

    return on_model(expected, lambda model: timed_rate(model, threads))


def measured_rate(client, expected, threads: int = 1) -> float:
    """timed_rate on one worker, on its open model for `expected` (checked
    as every task's is). Ctrl-C cancels the timing on the cluster."""
    future = client.submit(_timed_on_worker, expected, threads, pure=False)
    try:
        return future.result()
    except BaseException:
        future.cancel()
        raise
