"""Exact digests of a binarised, gated network stored in a model file.

A Model maps a model file read-only and turns a 32-byte seed and a nonce
(an integer from 0 to 2**32 - 1) into a 32-byte digest; the same model, seed
and nonce give the same digest on every x86-64 processor.

    >>> import halvo
    >>> with halvo.Model("models/default.hlvo") as model:
    ...     print(model.digest(bytes(32), 7).hex())

Model: digest, digests (many consecutive nonces, batched), verify,
verify_many, search (the first nonce whose digest has K low zero bits);
for a pool's shares, check_shares (a verdict a share) and verifier (a
Verifier that batches shares arriving one at a time, with futures).
Module functions: zero_bits (a digest's, as search counts them), expand
(the starting sign vector), fnv64 (the fingerprint hash), generate (write a
model as `halvo gen` does), variant (the kernel this processor runs).

Seeds and digests are bytes-like objects of exactly 32 bytes (bytes,
bytearray, memoryview, a numpy uint8 array), or numpy uint8 arrays of shape
(n, 32) where a call takes many. Wrong types raise TypeError, wrong lengths
and values out of range ValueError; a file the library refuses raises
ModelError, whose status is one of ERR_OPEN, ERR_SIZE, ERR_MAP, ERR_FORMAT.

Every call that evaluates releases the GIL, so threads calling one Model run
in parallel; digests, verify_many and search also spread their own work over
a `threads` argument, and answer Ctrl-C.
"""

import enum
from typing import NamedTuple, Optional

from . import _halvo
from ._halvo import (
    ERR_FORMAT,
    ERR_MAP,
    ERR_OPEN,
    ERR_SIZE,
    OK,
    Model,
    ModelError,
    ShareSet,
    Verifier,
    expand,
    fnv64,
    generate,
    variant,
    zero_bits,
)


class Verdict(str, enum.Enum):
    """The verdict on a share, spelled as `halvo verify --batch --json`
    spells its results: equal to those strings."""

    OK = "ok"  # the right digest, with enough zero bits, not seen before
    MISMATCH = "mismatch"  # not the model's digest of the seed and nonce
    TOO_FEW_ZERO_BITS = "too_few_zero_bits"  # the right digest, too few zero bits
    DUPLICATE = "duplicate"  # good, but its seed and nonce were accepted before
    SEED_FULL = "seed_full"  # good, but its seed has no room left in the ShareSet
    ERROR = "error"  # the share could not be read: error says why

    def __str__(self) -> str:
        return self.value


class ShareResult(NamedTuple):
    """A share's verdict; true when it is "ok". zero_bits is the digest's
    count (None for "mismatch" and "error"), error the reason of an
    "error"."""

    result: Verdict
    zero_bits: Optional[int] = None
    error: Optional[str] = None

    def __bool__(self) -> bool:
        return self.result is Verdict.OK

__all__ = [
    "Model",
    "ModelError",
    "ShareResult",
    "ShareSet",
    "Verdict",
    "Verifier",
    "zero_bits",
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
