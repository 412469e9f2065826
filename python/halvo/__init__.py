"""Exact digests of a binarised, gated network stored in a model file.

A Model maps a model file read-only and turns a 32-byte seed and a nonce
(an integer from 0 to 2**32 - 1) into a 32-byte digest; the same model, seed
and nonce give the same digest on every x86-64 processor.

    >>> import halvo
    >>> with halvo.Model("models/default.hlvo") as model:
    ...     print(model.digest(bytes(32), 7).hex())

Model: digest, digests (many consecutive nonces, batched), verify,
verify_many, search (the first nonce whose digest has K low zero bits).
Module functions: expand (the starting sign vector), fnv64 (the fingerprint
hash), generate (write a model as `halvo gen` does), variant (the kernel
this processor runs).

Seeds and digests are bytes-like objects of exactly 32 bytes (bytes,
bytearray, memoryview, a numpy uint8 array), or numpy uint8 arrays of shape
(n, 32) where a call takes many. Wrong types raise TypeError, wrong lengths
and values out of range ValueError; a file the library refuses raises
ModelError, whose status is one of ERR_OPEN, ERR_SIZE, ERR_MAP, ERR_FORMAT.

Every call that evaluates releases the GIL, so threads calling one Model run
in parallel; digests, verify_many and search also spread their own work over
a `threads` argument, and answer Ctrl-C.
"""

from . import _halvo
from ._halvo import (
    ERR_FORMAT,
    ERR_MAP,
    ERR_OPEN,
    ERR_SIZE,
    OK,
    Model,
    ModelError,
    expand,
    fnv64,
    generate,
    variant,
)

__all__ = [
    "Model",
    "ModelError",
    "variant",
    "expand",
    "fnv64",
    "generate",
    "OK",
    "ERR_OPEN",
    "ERR_SIZE",
    "ERR_MAP",
    "ERR_FORMAT",
]

__version__ = _halvo.__version__
