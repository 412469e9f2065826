"""Bulk verification over a Dask cluster: triples of seed, nonce and digest
cut into parts, each checked by a worker's open model with verify_many, the
verdicts returned in input order."""

import collections
import itertools
import uuid
from typing import Iterable, Iterator, Optional, Tuple

import numpy as np

from . import _sizes
from ._models import Expected, model_for
from ._progress import Progress, rate_text, si
from ._search import NONCES, cluster_threads

Part = Tuple[np.ndarray, np.ndarray, np.ndarray]


def verify_part(expected: Expected, seeds: np.ndarray, nonces: np.ndarray, digests: np.ndarray,
                threads: int) -> np.ndarray:
    """The task: verify_many on the worker's open model."""
    return model_for(expected).verify_many(seeds, nonces, digests, threads=threads)


def _rows(value, name: str, n: Optional[int]) -> np.ndarray:
    rows = np.ascontiguousarray(value)
    if rows.dtype != np.uint8 or rows.ndim != 2 or rows.shape[1] != 32:
        raise ValueError(f"{name} must be a uint8 array of shape (n, 32), not {rows.dtype} "
                         f"{rows.shape}")
    if n is not None and rows.shape[0] != n:
        raise ValueError(f"{name} has {rows.shape[0]} rows for {n} nonces")
    return rows


def _nonces(value) -> np.ndarray:
    nonces = np.asarray(value)
    if nonces.ndim != 1 or not (nonces.size == 0 or np.issubdtype(nonces.dtype, np.integer)):
        raise ValueError(f"nonces must be a 1-D integer array, not {nonces.dtype} {nonces.shape}")
    if nonces.size and (nonces.min() < 0 or nonces.max() >= NONCES):
        raise ValueError("nonces must be 0 to 2**32 - 1")
    return nonces.astype(np.uint32)


def _array_parts(triples, size: int, slots: Optional[int]) -> Iterator[Part]:
    seeds, nonces, digests = triples
    nonces = _nonces(nonces)
    n = len(nonces)
    one_seed = not isinstance(seeds, np.ndarray) or seeds.ndim == 1
    if one_seed:
        one = np.frombuffer(_bytes32(seeds, "the seed"), np.uint8)
    else:
        seeds = _rows(seeds, "seeds", n)
    digests = _rows(digests, "digests", n)
    begin = 0
    while begin < n:
        step = size if slots is None else _sizes.tail_size(size, n - begin, slots)
        part = slice(begin, begin + step)
        yield (one if one_seed else seeds[part]), nonces[part], digests[part]
        begin += step


def _bytes32(value, what: str, i: Optional[int] = None) -> bytes:
    where = "" if i is None else f"triple {i}: "
    try:
        data = bytes(memoryview(value))
    except TypeError:
        raise TypeError(f"{where}{what} must be bytes-like, not {type(value).__name__}") from None
    if len(data) != 32:
        raise ValueError(f"{where}{what} must be 32 bytes, not {len(data)}")
    return data


def iterable_parts(triples, size: int) -> Iterator[Part]:
    it = iter(triples)
    first = 0
    while True:
        group = list(itertools.islice(it, size))
        if not group:
            return
        seeds, nonces, digests = [], [], []
        for i, triple in enumerate(group, first):
            seed, nonce, digest = triple
            if not isinstance(nonce, (int, np.integer)) or not 0 <= nonce < NONCES:
                raise ValueError(f"triple {i}: nonce must be an int from 0 to 2**32 - 1, "
                                 f"not {nonce!r}")
            seeds.append(_bytes32(seed, "seed", i))
            nonces.append(int(nonce))
            digests.append(_bytes32(digest, "digest", i))
        first += len(group)
        yield (np.frombuffer(b"".join(seeds), np.uint8).reshape(-1, 32),
               np.array(nonces, np.uint32),
               np.frombuffer(b"".join(digests), np.uint8).reshape(-1, 32))


def parts_of(triples, size: int, slots: Optional[int] = None) -> Iterator[Part]:
    """triples as parts of at most size: a tuple (seeds, nonces, digests) of
    numpy arrays, or an iterable of (seed, nonce, digest). Given the tasks
    that run at once, the parts of arrays shrink towards their end."""
    if isinstance(triples, tuple) and len(triples) == 3 and isinstance(triples[1], np.ndarray):
        return _array_parts(triples, size, slots)
    return iterable_parts(triples, size)


def verify_stream(client, expected: Expected, parts: Iterable[Part], threads: int = 1,
                  progress: Optional[bool] = None) -> Iterator[np.ndarray]:
    """The verdicts of each part, in order, with a window of parts in flight
    on the cluster; the parts still out are cancelled when the caller stops
    early or on any error, Ctrl-C included."""
    name = f"halvo-verify-{uuid.uuid4().hex[:12]}"
    shown = Progress(progress)
    window = 2 * cluster_threads(client) + 2
    queue: "collections.deque" = collections.deque()
    parts = iter(parts)
    index = checked = 0
    try:
        while True:
            while len(queue) < window:
                part = next(parts, None)
                if part is None:
                    break
                queue.append(client.submit(verify_part, expected, *part, threads,
                                           key=f"{name}-{index}", pure=False))
                index += 1
            if not queue:
                return
            ok = queue[0].result()
            queue.popleft()
            checked += len(ok)
            seconds = shown.seconds()
            shown.show(f"{index - len(queue)} parts, {si(checked)} digests checked, "
                       f"{rate_text(checked, seconds)}")
            yield ok
    finally:
        if queue:
            client.cancel(list(queue))
        shown.finish()


def verify(client, model_path, triples, *, part: Optional[int] = None, threads: int = 1,
           progress: Optional[bool] = None) -> np.ndarray:
    """Whether each digest is the digest of its seed and nonce under the
    model: a bool array in input order.

    triples is a tuple (seeds, nonces, digests) of numpy arrays, seeds of
    shape (n, 32) or one seed of 32 bytes, nonces (n,), digests (n, 32), all
    uint8 but the nonces; or an iterable of (seed, nonce, digest), seeds and
    digests 32-byte bytes-like objects. Parts of `part` triples (by default
    about a second of one thread on the default model, scaled by the
    model's size) go to the workers, which check them with verify_many on
    `threads` threads. The model is checked as search() checks it."""
    expected = Expected.of(model_path)
    # Parts of the default size shrink towards the end of the input.
    slots = None
    if part is None:
        part = _sizes.verify_part(expected.layers, expected.dim, expected.hidden, threads)
        slots = max(1, cluster_threads(client) // threads)
    if not isinstance(part, int) or part < 1:
        raise ValueError(f"part must be at least 1, not {part!r}")
    results = list(verify_stream(client, expected, parts_of(triples, part, slots), threads,
                                 progress))
    return np.concatenate(results) if results else np.zeros(0, bool)
