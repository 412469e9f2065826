"""How much work one task gets: enough that what the cluster spends handing
it out stays under a hundredth of what the task computes.

Measured on the 15-core development host by python/bench/distributed_bench.py
(12 threads, LocalClusters of 1, 2 and 4 workers): a task costs the cluster
about OVERHEAD seconds of a worker thread beyond its digests, submission and
result included; one thread of `halvo search --threads 12` evaluates the
default model (4 layers, dim 256, hidden 1024) at about SEARCH_RATE digests
per second, and verify_many about VERIFY_RATE. A task of TASK_SECONDS
therefore spends under 1% on scheduling. Other models scale by their
multiply-adds per digest, the batched evaluator being bound by arithmetic.
"""

OVERHEAD = 0.015
TASK_SECONDS = 100 * OVERHEAD
SEARCH_RATE = 14_000
VERIFY_RATE = 8_000

_DEFAULT_WORK = 4 * 256 * 1024


def _scaled(rate: int, layers: int, dim: int, hidden: int, threads: int) -> int:
    per_thread = rate * _DEFAULT_WORK / (layers * dim * hidden)
    return max(1, int(per_thread * threads * TASK_SECONDS))


def search_chunk(layers: int, dim: int, hidden: int, threads: int = 1) -> int:
    """Nonces per search task: a multiple of 32, the batched evaluator's step."""
    return -(-_scaled(SEARCH_RATE, layers, dim, hidden, threads) // 32) * 32


def verify_part(layers: int, dim: int, hidden: int, threads: int = 1) -> int:
    """Triples per verify task."""
    return _scaled(VERIFY_RATE, layers, dim, hidden, threads)
