"""Types of the compiled part of the halvo package."""

import asyncio
import concurrent.futures
import os
from types import TracebackType
from typing import Iterable, List, Optional, Union

import numpy as np
import numpy.typing as npt

from . import ShareResult

__version__: str

BytesLike = Union[bytes, bytearray, memoryview, npt.NDArray[np.uint8], npt.NDArray[np.int8]]
Rows = Union[npt.NDArray[np.uint8], npt.NDArray[np.int8], Iterable[BytesLike]]
Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

OK: int
ERR_OPEN: int
ERR_SIZE: int
ERR_MAP: int
ERR_FORMAT: int

class ModelError(OSError):
    """A model file that cannot be opened or is not a model."""

    status: int
    path: Union[str, bytes]

class Model:
    """An open model file: mapped read-only, validated and fingerprinted."""

    def __init__(self, path: Path, *, huge_pages: bool = True) -> None: ...
    @property
    def layers(self) -> int: ...
    @property
    def dim(self) -> int: ...
    @property
    def hidden(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def fingerprint(self) -> int: ...
    @property
    def fingerprint_hex(self) -> str: ...
    @property
    def path(self) -> Union[str, bytes]: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Model": ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...
    def digest(self, seed: BytesLike, nonce: int) -> bytes: ...
    def digests(
        self, seed: BytesLike, start: int, count: int, threads: Optional[int] = 1
    ) -> npt.NDArray[np.uint8]: ...
    def verify(
        self, seed: BytesLike, nonce: int, digest: BytesLike, zero_bits: int = 0
    ) -> bool: ...
    def verify_many(
        self,
        seeds: Union[Rows, BytesLike],
        nonces: Union[Iterable[int], npt.NDArray[np.integer]],
        digests: Rows,
        threads: Optional[int] = 1,
        zero_bits: int = 0,
    ) -> npt.NDArray[np.bool_]: ...
    def check_shares(
        self,
        seeds: Union[Iterable[object], npt.NDArray[np.uint8], npt.NDArray[np.int8], BytesLike],
        nonces: Union[Iterable[object], npt.NDArray[np.integer]],
        digests: Union[Iterable[object], npt.NDArray[np.uint8], npt.NDArray[np.int8]],
        zero_bits: int = 0,
        threads: Optional[int] = None,
        accepted: Optional["ShareSet"] = None,
    ) -> List[ShareResult]: ...
    def verifier(
        self,
        *,
        max_delay: float = 0.001,
        max_batch: int = 64,
        threads: Optional[int] = 1,
        accepted: Optional["ShareSet"] = None,
    ) -> "Verifier": ...
    def search(
        self,
        seed: BytesLike,
        zero_bits: int,
        start: int = 0,
        count: Optional[int] = None,
        threads: Optional[int] = None,
    ) -> Optional[int]: ...

class ShareSet:
    """The (seed, nonce) pairs of the shares accepted, in bounded memory."""

    def __init__(self, max_seeds: int = 1, max_nonces: int = 1048576) -> None: ...
    def forget(self, seed: BytesLike) -> None: ...
    def clear(self) -> None: ...
    @property
    def max_seeds(self) -> int: ...
    @property
    def max_nonces(self) -> int: ...
    @property
    def max_bytes(self) -> int: ...
    @property
    def bytes(self) -> int: ...

class Verifier:
    """A verifier of shares that arrive one at a time: made by Model.verifier."""

    def submit(
        self, seed: BytesLike, nonce: int, digest: BytesLike, zero_bits: int = 0
    ) -> concurrent.futures.Future[ShareResult]: ...
    def averify(
        self, seed: BytesLike, nonce: int, digest: BytesLike, zero_bits: int = 0
    ) -> asyncio.Future[ShareResult]: ...
    def close(self, cancel: bool = False) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def batches(self) -> int: ...
    @property
    def shares_checked(self) -> int: ...
    def __enter__(self) -> "Verifier": ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...

def zero_bits(digest: BytesLike) -> int: ...
def variant(batched: bool = False) -> str: ...
def expand(seed: BytesLike, nonce: int, count: int) -> npt.NDArray[np.int16]: ...
def fnv64(data: Union[bytes, bytearray, memoryview, np.ndarray]) -> int: ...
def generate(
    path: Path, layers: int, dim: int, hidden: int, seed: int = 0, force: bool = False
) -> None: ...
