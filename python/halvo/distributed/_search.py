"""Nonce search over a Dask cluster: the range cut into chunks, handed out in
increasing order a window at a time. Each chunk reports its qualifying
nonces; a hit is reported once every chunk below it is done, so the hits
are those of `halvo search` whatever the number of workers, and once
max_results are known every chunk above the last is cancelled. An
interrupted search knows the smallest nonce not yet tried and the ranges
above it that are done, so that a search resumed from them tries every
nonce once."""

import time
import uuid
from dataclasses import dataclass, field
from typing import Callable, List, Optional, Sequence, Tuple

from . import _arguments, _sizes, _workers
from ._models import Expected, WorkerModelError, checked_model, on_model
from ._progress import Progress, expected_left, rate_text, si

NONCES = _arguments.NONCES

# A task looks between slices of its chunk whether it is still wanted, so
# that a cancelled chunk frees its thread within about this long.
_SLICE_SECONDS = 0.5


def _still_wanted(worker, key) -> bool:
    task = worker.state.tasks.get(key)
    return task is not None and task.state != "cancelled"


def search_chunk(expected: Expected, seed: bytes, zero_bits: int, begin: int, count: int,
                 threads: int, most: int = 1) -> "list[int]":
    """The task: the qualifying nonces of [begin, begin + count), smallest
    first, at most `most` of them (0: all), found by the worker's open
    model in slices."""
    from distributed import get_worker

    worker = get_worker()
    key = worker.get_current_task()
    return on_model(expected, lambda model: _search_slices(model, worker, key, seed, zero_bits,
                                                           begin, count, threads, most))


def _search_slices(model, worker, key, seed: bytes, zero_bits: int, begin: int, count: int,
                   threads: int, most: int) -> "list[int]":
    hits: "list[int]" = []
    done, step = 0, _sizes.search_step(threads)
    while done < count:
        if not _still_wanted(worker, key):
            return hits
        n = min(step, count - done)
        started = time.monotonic()
        hit = model.search(seed, zero_bits, begin + done, n, threads)
        if hit is not None:
            hits.append(hit)
            if len(hits) == most:
                return hits
            n = hit + 1 - (begin + done)
        done += n
        seconds = time.monotonic() - started
        if seconds < _SLICE_SECONDS / 2:
            step *= 2
    return hits


Ranges = List[Tuple[int, int]]  # inclusive (first, last) pairs, increasing, apart


def merged(ranges) -> Ranges:
    """Inclusive ranges as increasing ones that neither overlap nor touch."""
    out: Ranges = []
    for first, last in sorted(ranges):
        if out and first <= out[-1][1] + 1:
            out[-1] = (out[-1][0], max(out[-1][1], last))
        else:
            out.append((first, last))
    return out


@dataclass
class SearchResult:
    nonce: Optional[int]  # the first hit
    tried: int  # digests the finished chunks computed
    seconds: float
    interrupted: bool = False
    # The first hit's digest, checked by the client on its own file.
    digest: Optional[bytes] = None
    # Every nonce from start below this one was tried, up to 2**32; after
    # max_results hits, the last hit + 1.
    resume: int = 0
    # The ranges above resume tried too, or skipped (a resumed search
    # skips them), their hits all reported.
    skip: Ranges = field(default_factory=list)
    # Every hit reported, with its digest, in increasing order.
    hits: "list[tuple[int, bytes]]" = field(default_factory=list)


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


@dataclass
class _Chunk:
    begin: int
    count: int
    hits: "list[int]" = field(default_factory=list)
    future: object = None

    def covered(self, most: int) -> int:
        """The end of what the finished chunk tried: all of it, or up to its
        last hit when it stopped at `most`."""
        if most and len(self.hits) == most:
            return self.hits[-1] + 1
        return self.begin + self.count


class _Run:
    """The state of one search on the cluster: its chunks out (pending),
    those finished, the hits reported and the figures."""

    def __init__(self, client, expected: Expected, seed: bytes, zero_bits: int, start: int,
                 end: int, chunk: Optional[int], threads: int, shown: Progress, most: int,
                 skip: Ranges, on_hit: Optional[Callable[[int, bytes], None]]) -> None:
        from distributed import as_completed

        self.client, self.expected, self.seed, self.zero_bits = client, expected, seed, zero_bits
        self.start, self.end, self.chunk, self.threads, self.shown = (start, end, chunk, threads,
                                                                      shown)
        self.most, self.on_hit = most, on_hit
        self.skip = [(max(a, start), min(b, end - 1)) for a, b in merged(skip)
                     if b >= start and a < end]
        # Chunks of the default size shrink towards the end of the range, so
        # that the last ones end together; a chunk the caller gives stays.
        self.shrink = chunk is None
        self.step = _sizes.search_step(threads)
        self.name = f"halvo-search-{uuid.uuid4().hex[:12]}"
        self.pending = {}  # future: its _Chunk
        self.finished: "list[_Chunk]" = []
        # Its own loop: by default it takes the last client's of this
        # process. Without results: a result is gathered only for a future
        # still wanted, on this thread, so that no gather is in flight for a
        # future this search cancels (the scheduler shuts down a worker that
        # no longer has a key it is gathering).
        self.completed = as_completed(loop=client.loop)
        self.known: "list[int]" = []  # hits of the finished chunks, increasing
        self.futures = {}  # hit: the future that reported it
        self.reported: "list[tuple[int, bytes]]" = []
        self.checker = None
        self.tried = self.done = 0
        self.next_begin = self._past_skipped(start)
        self.window, self.window_checked, self.slots = 0, -1.0, 1

    def _past_skipped(self, nonce: int) -> int:
        for first, last in self.skip:
            if first <= nonce <= last:
                return last + 1
        return nonce

    def _next_skipped(self, nonce: int) -> int:
        return min([first for first, _ in self.skip if first > nonce] + [self.end])

    def limit(self) -> int:
        """No chunk need begin at or above this: the end, or the last of
        the hits wanted once that many are known."""
        if self.most and len(self.known) >= self.most:
            return self.known[self.most - 1]
        return self.end

    def refill(self) -> None:
        """Chunks out a batch at a time, whenever half the window is done:
        each submission costs the client far more than its size."""
        if time.monotonic() - self.window_checked > 1:
            self.slots = max(1, cluster_threads(self.client) // self.threads)
            self.window = 2 * self.slots + 2
            self.window_checked = time.monotonic()
        if len(self.pending) > self.window // 2:
            return
        limit = self.limit()
        chunks = []
        following = self.next_begin
        while following < limit and len(self.pending) + len(chunks) < self.window:
            n = self.chunk
            if self.shrink:
                n = _sizes.tail_size(self.chunk, self.end - following, self.slots, self.step)
            n = min(n, self._next_skipped(following) - following)
            chunks.append(_Chunk(following, n))
            following = self._past_skipped(following + n)
        if not chunks:
            return
        k = len(chunks)
        futures = self.client.map(search_chunk, [self.expected] * k, [self.seed] * k,
                                  [self.zero_bits] * k, [c.begin for c in chunks],
                                  [c.count for c in chunks], [self.threads] * k,
                                  [self.most] * k,
                                  key=[f"{self.name}-{c.begin}" for c in chunks], pure=False)
        for f, c in zip(futures, chunks):
            c.future = f
            self.pending[f] = c
        self.completed.update(futures)
        self.next_begin = following

    def frontier(self) -> int:
        """The smallest nonce not yet tried, as far as the pending chunks and
        those not yet out tell."""
        return min([*(c.begin for c in self.pending.values()), self.next_begin, self.end])

    def take(self, f) -> None:
        """The result of a finished future: its hits known, those below the
        frontier reported, the chunks above the last wanted cancelled."""
        c = self.pending.pop(f, None)
        if c is None:
            return
        try:
            c.hits = f.result()
        except KeyboardInterrupt:
            self.pending[f] = c
            raise
        self.done += 1
        self.finished.append(c)
        self.tried += c.covered(self.most) - c.begin
        if c.hits:
            for h in c.hits:
                self.futures[h] = f
            self.known = sorted(self.known + c.hits)
            limit = self.limit()
            above = [g for g, p in self.pending.items() if p.begin > limit]
            for g in above:
                del self.pending[g]
            self.client.cancel(above)
        self.report()
        seconds = self.shown.seconds()
        rate = self.tried / seconds if seconds > 0 else 0
        self.shown.show(f"{self.done} chunks, {si(self.tried)} of {si(self.end - self.start)} "
                        f"nonces tried, {rate_text(self.tried, seconds)}"
                        f"{expected_left(self.tried, self.zero_bits, rate)}")

    def report(self) -> None:
        """The known hits below the frontier not yet reported, in order,
        each checked on the client's own file."""
        frontier = self.frontier()
        wanted = self.most or len(self.known)
        while len(self.reported) < min(wanted, len(self.known)):
            hit = self.known[len(self.reported)]
            if hit >= frontier:
                return
            digest = self._checked(hit)
            self.reported.append((hit, digest))
            if self.on_hit is not None:
                self.on_hit(hit, digest)

    def _checked(self, hit: int) -> bytes:
        """The digest of the hit under the client's own file, which must
        still be the model the search began with; WorkerModelError, naming
        the worker that reported it, when the hit does not qualify."""
        if self.checker is None:
            self.checker = checked_model(self.expected)
        digest = self.checker.digest(self.seed, hit)
        if has_zero_bits(digest, self.zero_bits):
            return digest
        future = self.futures[hit]
        holders = self.client.who_has([future]).get(future.key) or ["a worker since gone"]
        raise WorkerModelError(", ".join(holders), self.expected.path,
                               f"reported nonce {hit}, whose digest {digest.hex()} under the "
                               f"client's model has not its lowest {self.zero_bits} bits zero")

    def tried_ranges(self) -> Ranges:
        """What is tried with every hit in it reported: the ranges skipped,
        and each finished chunk up to its first hit not reported (a search
        resumed finds that one again)."""
        reported = {nonce for nonce, _ in self.reported}
        ranges = list(self.skip)
        for c in self.finished:
            last = min([h for h in c.hits if h not in reported] + [c.covered(self.most)]) - 1
            if last >= c.begin:
                ranges.append((c.begin, last))
        return merged(ranges)

    def resume(self) -> "tuple[int, Ranges]":
        """The smallest nonce from start not tried, and the ranges above it
        that are."""
        ranges = self.tried_ranges()
        resume = self.start
        if ranges and ranges[0][0] <= self.start:
            resume = ranges[0][1] + 1
            ranges = ranges[1:]
        return resume, [r for r in ranges if r[0] > resume]

    def cancel(self) -> None:
        """The chunks still wanted cancelled; a future whose gather a Ctrl-C
        interrupted is dropped, not cancelled: its gather may still be in
        flight."""
        wanted = [g for g in self.pending if g.status != "finished"]
        if wanted:
            self.client.cancel(wanted)
        if self.checker is not None:
            self.checker.close()

    def run(self) -> None:
        if self.chunk is None:
            rate = _sizes.measured_rate(self.client, self.expected, self.threads)
            self.chunk = _sizes.search_chunk(rate, self.threads)
        self.refill()
        self.report()
        while self.pending:
            self.take(next(self.completed))
            self.refill()
        self.report()


def run_search(client, expected: Expected, seed, zero_bits: int, start: int = 0,
               count: Optional[int] = None, chunk: Optional[int] = None, threads: int = 1,
               progress: Optional[bool] = None, interruptible: bool = False,
               max_results: int = 1, skip: Sequence[Tuple[int, int]] = (),
               on_hit: Optional[Callable[[int, bytes], None]] = None) -> SearchResult:
    """search() with its figures; max_results hits (0: every one of the
    range), each passed to on_hit(nonce, digest) once every smaller nonce
    has been tried; the inclusive ranges of `skip` are taken as tried. With
    interruptible, Ctrl-C returns what was done (interrupted set, resume
    and skip where to go on) instead of raising KeyboardInterrupt. Either
    way the cluster's tasks of this search are cancelled."""
    seed, count = check_range(seed, zero_bits, start, count, expected.dim)
    threads = _arguments.threads(threads)
    if chunk is not None:
        chunk = _arguments.positive(chunk, "chunk")
    max_results = _arguments.integer(max_results, "max_results", 0, NONCES)
    shown = Progress(progress)
    run = _Run(client, expected, seed, zero_bits, start, start + count, chunk, threads, shown,
               max_results, skip, on_hit)

    def result(**kwargs) -> SearchResult:
        first = run.reported[0] if run.reported else (None, None)
        return SearchResult(first[0], run.tried, shown.seconds(), digest=first[1],
                            hits=run.reported, **kwargs)

    with _workers.watched(client, expected):
        try:
            run.run()
        except KeyboardInterrupt:
            if not interruptible:
                raise
            resume, above = run.resume()
            return result(interrupted=True, resume=resume, skip=above)
        finally:
            run.cancel()
            shown.finish()
    if max_results and len(run.reported) == max_results:
        resume = run.reported[-1][0] + 1
        return result(resume=resume, skip=[r for r in run.skip if r[0] >= resume])
    return result(resume=run.end)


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
