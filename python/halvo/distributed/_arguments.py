"""The argument rules of halvo.Model's calls, applied on the client before
anything goes to the cluster, with the same exceptions and messages:
TypeError for a wrong kind of object, ValueError for a wrong length or a
value out of range."""

import operator
from collections.abc import Iterable
from typing import Optional

import numpy as np

NONCES = 1 << 32
MAX_THREADS = 1024
_BYTE_FORMATS = ("B", "b", "c")


def type_name(value) -> str:
    """The type's name as the compiled module gives it: numpy.ndarray, bytes."""
    kind = type(value)
    if kind.__module__ == "builtins":
        return kind.__qualname__
    return f"{kind.__module__}.{kind.__qualname__}"


def _given(value) -> str:
    text = type_name(value)
    try:
        view = memoryview(value)
    except TypeError:
        return text
    if view.itemsize != 1 or view.format not in _BYTE_FORMATS:
        text += f" of {view.itemsize}-byte items (format '{view.format}')"
    return text


def _byte_view(value) -> Optional[memoryview]:
    try:
        view = memoryview(value)
    except TypeError:
        return None
    return view if view.itemsize == 1 and view.format in _BYTE_FORMATS else None


def _index(value, what: str) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be an integer, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type_name(value)}") from None


def integer(value, what: str, low: int, high: int) -> int:
    """An integer (anything with __index__ but a bool) from low to high."""
    number = _index(value, what)
    if not low <= number <= high:
        raise ValueError(f"{what} must be from {low} to {high}, not {number}")
    return number


def settable_bits(dim: int) -> int:
    """Digest bits a model of dim can set: state element j goes to bit
    j % 256, so below 256 the bits from dim on are always zero."""
    return min(dim, 256)


def zero_bits(value, dim: int) -> int:
    """A search target for a model of dim, as Model.search judges it."""
    number = integer(value, "zero_bits", 0, 256)
    if number > settable_bits(dim):
        raise ValueError(f"zero_bits {number} exceeds the {settable_bits(dim)} digest bits a "
                         f"model of dim {dim} can set; no digest has more zero bits")
    return number


def positive(value, what: str) -> int:
    """An integer (anything with __index__ but a bool) of 1 or more."""
    number = _index(value, what)
    if number < 1:
        raise ValueError(f"{what} must be at least 1, not {number}")
    return number


def nonce(value, what: str = "nonce") -> int:
    return integer(value, what, 0, NONCES - 1)


def threads(value) -> int:
    return integer(value, "threads", 1, MAX_THREADS)


def bytes32(value, what: str) -> bytes:
    """A bytes-like object of exactly 32 bytes; one that is not contiguous
    is copied."""
    view = _byte_view(value)
    if view is None:
        raise TypeError(f"{what} must be a bytes-like object of 32 bytes, not {_given(value)}")
    if view.nbytes != 32:
        raise ValueError(f"{what} must be 32 bytes long, not {view.nbytes}")
    return view.tobytes()


def nonces(value, what: str = "nonces") -> np.ndarray:
    """A one-dimensional integer array, or any iterable of nonces, as uint32."""
    if isinstance(value, (str, bytes)) or not isinstance(value, (np.ndarray, Iterable)):
        raise TypeError(f"{what} must be an iterable of integers, not {type_name(value)}")
    item = f"{what} item"
    if not isinstance(value, np.ndarray):
        return np.array([nonce(x, item) for x in value], np.uint32)
    if value.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, not of {value.ndim} dimensions")
    if value.dtype.kind == "O":
        return np.array([nonce(x, item) for x in value.tolist()], np.uint32)
    if value.dtype.kind not in "iu":
        raise TypeError(f"{what} must hold integers, not {value.dtype}")
    if value.size:
        nonce(value.min(), what)
        nonce(value.max(), what)
    return value.astype(np.uint32, copy=False)


def is_bytes_like(value) -> bool:
    return _byte_view(value) is not None


def rows(value, what: str) -> np.ndarray:
    """n rows of 32 bytes as a C-contiguous uint8 array of shape (n, 32),
    from a uint8 or int8 array of that shape or an iterable of bytes-like
    objects."""
    if isinstance(value, np.ndarray):
        if value.dtype.kind not in "ui" or value.dtype.itemsize != 1:
            raise TypeError(f"{what} must be a uint8 or int8 array, not {value.dtype}")
        if value.ndim != 2 or value.shape[1] != 32:
            raise ValueError(f"{what} must be of shape (n, 32), not {value.shape}")
        return np.ascontiguousarray(value).view(np.uint8)
    view = _byte_view(value)
    if view is not None:
        raise ValueError(f"{what} must be rows of 32 bytes (an array of shape (n, 32) or a "
                         f"sequence of 32-byte bytes-like objects), not one bytes-like object "
                         f"of {view.nbytes} bytes")
    if isinstance(value, str) or not isinstance(value, Iterable):
        raise TypeError(f"{what} must be a uint8 array of shape (n, 32) or a sequence of 32-byte "
                        f"bytes-like objects, not {type_name(value)}")
    data = b"".join(bytes32(x, what) for x in value)
    return np.frombuffer(data, np.uint8).reshape(-1, 32)
