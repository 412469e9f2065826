"""Bulk verification over a Dask cluster: triples of seed, nonce and digest
cut into parts, each checked by a worker's open model with verify_many, the
verdicts returned in input order."""

import collections
import itertools
import uuid
from typing import Iterator, Optional, Tuple

import numpy as np

from . import _arguments, _sizes, _workers
from ._models import Expected, on_model
from ._progress import Progress, rate_text, si
from ._search import cluster_threads

Part = Tuple[np.ndarray, np.ndarray, np.ndarray]


def verify_part(expected: Expected, part: Part, threads: int) -> np.ndarray:
    """The task: verify_many on the worker's open model, of the part's
    (seeds, nonces, digests)."""
    return on_model(expected, lambda model: model.verify_many(*part, threads=threads))


def _array_parts(triples, size: int, slots: int) -> Iterator[Part]:
    seeds, nonces, digests = triples
    nonces = _arguments.nonces(nonces)
    n = len(nonces)
    one_seed = not isinstance(seeds, np.ndarray) or seeds.ndim == 1
    if one_seed and (isinstance(seeds, np.ndarray) or _arguments.is_bytes_like(seeds)):
        one = np.frombuffer(_arguments.bytes32(seeds, "seeds"), np.uint8)
    else:
        one_seed = False
        seeds = _arguments.rows(seeds, "seeds")
    digests = _arguments.rows(digests, "digests")
    for name, rows in (("seeds", None if one_seed else seeds), ("digests", digests)):
        if rows is not None and rows.shape[0] != n:
            raise ValueError(f"{name} has {rows.shape[0]} rows for {n} nonces")
    begin = index = 0
    while begin < n:
        step = size
        if slots:
            step = min(_sizes.head_size(size, index, slots), _sizes.tail_size(size, n - begin, slots))
        part = slice(begin, begin + step)
        begin, index = part.stop, index + 1
        yield (one if one_seed else seeds[part]), nonces[part], digests[part]


def _triple(triple, i: int) -> tuple:
    try:
        seed, nonce, digest = triple
        return (_arguments.bytes32(seed, "seed"), _arguments.nonce(nonce),
                _arguments.bytes32(digest, "digest"))
    except (TypeError, ValueError) as e:
        raise type(e)(f"triple {i}: {e}") from None


def iterable_parts(triples, size: int) -> Iterator[Part]:
    it = iter(triples)
    first = 0
    while True:
        group = [_triple(t, i) for i, t in enumerate(itertools.islice(it, size), first)]
        if not group:
            return
        first += len(group)
        yield _part(group)


def _part(group) -> Part:
    seeds, nonces, digests = zip(*group) if group else ((), (), ())
    return (np.frombuffer(b"".join(seeds), np.uint8).reshape(-1, 32),
            np.array(nonces, np.uint32),
            np.frombuffer(b"".join(digests), np.uint8).reshape(-1, 32))


def _columns(triples) -> bool:
    """Whether triples is (seeds, nonces, digests) rather than triples: a
    tuple of three whose second item is not itself a triple (a list or
    tuple of three whose first item is a seed): column nonces are integers."""
    if not (isinstance(triples, tuple) and len(triples) == 3):
        return False
    second = triples[1]
    return not (isinstance(second, (list, tuple)) and len(second) == 3
                and _arguments.is_bytes_like(second[0]))


def parts_of(triples, size: int, slots: int = 0) -> Iterator[Part]:
    """triples as parts of at most size: a tuple (seeds, nonces, digests),
    or an iterable of (seed, nonce, digest), as _columns tells. With slots,
    the tasks that run at once, the parts of arrays start small and grow,
    so that every task starts soon, and shrink towards their end, so that
    the last ones end together."""
    if _columns(triples):
        return _array_parts(triples, size, slots)
    return iterable_parts(triples, size)


# What a source of parts returns at its end.
END = object()


class _Answered:
    """A part without triples, answered without the cluster."""

    status = "finished"

    def result(self) -> np.ndarray:
        return np.zeros(0, bool)


def verify_stream(client, expected: Expected, parts, threads: int = 1,
                  progress: Optional[bool] = None) -> Iterator[np.ndarray]:
    """The verdicts of each part, in order, with a window of parts in flight
    on the cluster; the parts still out are cancelled when the caller stops
    early or on any error, Ctrl-C included.

    parts is an iterable of parts, or a source with next_part(block), which
    returns a part, END, or (block false) None when none is ready: the
    verdicts in flight are then waited for, so that what has been read is
    answered while the input pauses."""
    from distributed import Future, as_completed

    name = f"halvo-verify-{uuid.uuid4().hex[:12]}"
    shown = Progress(progress)
    window = 2 * cluster_threads(client) + 2
    queue: "collections.deque" = collections.deque()
    # Every part done, in any order: each one makes room for the next part,
    # whether or not the verdicts before it are in. Its own loop, as in
    # search.
    completed = as_completed(loop=client.loop)
    take = getattr(parts, "next_part", None)
    if take is None:
        items = iter(parts)

        def take(block: bool):
            return next(items, END)

    index = checked = 0
    ended = False
    with _workers.watched(client):
        try:
            while True:
                while len(queue) < window and not ended:
                    part = take(not queue)
                    if part is END:
                        ended = True
                    elif part is None:
                        break
                    elif len(part[1]) == 0:
                        queue.append(_Answered())
                    else:
                        future = client.submit(verify_part, expected, part, threads,
                                               key=f"{name}-{index}", pure=False)
                        queue.append(future)
                        completed.add(future)
                        index += 1
                if not queue:
                    return
                if queue[0].status == "pending":
                    next(completed)
                    continue
                # The verdicts in order, those done together in one gather;
                # one that failed raises on its own, after those before it.
                # Out of the queue first: a Ctrl-C during the gather leaves
                # them uncancelled, as their gather may still be in flight.
                ready = [queue.popleft()]
                while ready[0].status == "finished" and queue and queue[0].status == "finished":
                    ready.append(queue.popleft())
                gathered = iter(client.gather([f for f in ready if isinstance(f, Future)]))
                for f in ready:
                    ok = next(gathered) if isinstance(f, Future) else f.result()
                    checked += len(ok)
                    seconds = shown.seconds()
                    shown.show(f"{index - len(queue)} parts, {si(checked)} digests checked, "
                               f"{rate_text(checked, seconds)}")
                    yield ok
        finally:
            out = [f for f in queue if isinstance(f, Future)]
            if out:
                client.cancel(out)
            shown.finish()


def verify(client, model_path, triples, *, part: Optional[int] = None, threads: int = 1,
           progress: Optional[bool] = None) -> np.ndarray:
    """Whether each digest is the digest of its seed and nonce under the
    model: a bool array in input order.

    triples is a tuple (seeds, nonces, digests), taken as
    Model.verify_many takes its arguments: seeds a uint8 (or int8) array
    of shape (n, 32), a sequence of n seeds, or one seed of 32 bytes;
    nonces an integer array or any iterable of n integers; digests like
    seeds, of n rows. Or an iterable of (seed, nonce, digest), seeds and
    digests 32-byte bytes-like objects; a tuple of three such triples is
    taken as triples. Bad arguments raise what Model.verify_many raises,
    before any triple is sent. Parts of `part` triples (by default about
    1.5 s of a task's work, timed on a worker at the start) go to the
    workers, which check them with verify_many on `threads` threads. The
    model is checked as search() checks it."""
    threads = _arguments.threads(threads)
    if part is not None:
        part = _arguments.positive(part, "part")
    expected = Expected.of(model_path)
    # Parts of the default size grow at the start of the input and shrink
    # towards its end; a part the caller gives stays.
    slots = 0
    if part is None:
        part = _sizes.verify_part(_sizes.measured_rate(client, expected, threads), threads)
        slots = max(1, cluster_threads(client) // threads)
    parts = parts_of(triples, part, slots)
    results = list(verify_stream(client, expected, parts, threads, progress))
    return np.concatenate(results) if results else np.zeros(0, bool)
