"""How much work one task gets: enough that what the cluster spends handing
it out stays under a hundredth of what the task computes.

Measured on the 15-core development host (python/bench/distributed_bench.py
prints both figures): a task that does nothing costs a LocalCluster about
OVERHEAD seconds of a worker thread, submission to result included; one
thread evaluates the default model (4 layers, dim 256, hidden 1024) at about
SEARCH_RATE digests/s in search (the batched evaluator) and VERIFY_RATE in
verify_many. A task of TASK_SECONDS therefore spends well under 1% on
scheduling. Other models scale by their multiply-adds per digest, the
evaluators being bound by arithmetic rather than by memory.
"""

OVERHEAD = 0.004
TASK_SECONDS = 100 * OVERHEAD * 2.5
SEARCH_RATE = 12_000
VERIFY_RATE = 7_000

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
