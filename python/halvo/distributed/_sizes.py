"""How much work one task gets: enough that what the cluster spends handing
it out stays under a hundredth of what the task computes.

Measured by python/bench/distributed_bench.py (12 threads, LocalClusters of
1, 2 and 4 workers): a worker thread waits about OVERHEAD seconds or less
between two tasks; one thread of `halvo search --threads 12` evaluates the
default model (4 layers, dim 256, hidden 1024) at about SEARCH_RATE digests
per second, and verify_many about VERIFY_RATE. A task of TASK_SECONDS
therefore spends under 1% on scheduling. Other models scale by their
multiply-adds per digest, the batched evaluator being bound by arithmetic.
The first and the last pieces of a run are smaller (head_size, tail_size),
so that every thread starts at once and all end together.
"""

from .._halvo import _search_claim as CLAIM

OVERHEAD = 0.015
TASK_SECONDS = 100 * OVERHEAD
SEARCH_RATE = 50_000
VERIFY_RATE = 45_000

_DEFAULT_WORK = 4 * 256 * 1024


def _scaled(rate: int, layers: int, dim: int, hidden: int, threads: int) -> int:
    per_thread = rate * _DEFAULT_WORK / (layers * dim * hidden)
    return max(1, int(per_thread * threads * TASK_SECONDS))


def search_step(threads: int = 1) -> int:
    """The smallest slice of a search task on `threads` threads: one claim
    of Model.search's runner for each thread, so that none idles for want of
    a whole batch. Slices and chunks are multiples of it."""
    return CLAIM * threads


def search_chunk(layers: int, dim: int, hidden: int, threads: int = 1) -> int:
    """Nonces per search task, a multiple of search_step."""
    step = search_step(threads)
    return -(-_scaled(SEARCH_RATE, layers, dim, hidden, threads) // step) * step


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


def verify_part(layers: int, dim: int, hidden: int, threads: int = 1) -> int:
    """Triples per verify task."""
    return min(_scaled(VERIFY_RATE, layers, dim, hidden, threads), _PART_BYTES // _TRIPLE_BYTES)
