"""The lines of a `halvo verify --batch` input, each parsed by the halvo
program's own line format in the compiled module: `SEED NONCE DIGEST` a
line, LF or CR LF line ends, blank and comment lines skipped, a UTF-8
byte-order mark allowed before the first line; a malformed line carries the
program's reason."""

from dataclasses import dataclass
from typing import BinaryIO, Iterator, List, Optional

from .._halvo import _line_limit as MAX_LINE
from .._halvo import _parse_hex32, _parse_line

# What of a line still without its end is worth keeping: a byte-order mark,
# a line at its limit and a CR, and one byte more, which makes it too long.
_KEPT = 3 + MAX_LINE + 2


@dataclass
class Line:
    number: int  # from 1, skipped lines counted
    triple: Optional[tuple] = None  # (seed, nonce, digest) when well formed
    reason: str = ""  # when malformed


def hex32(name: str, text: bytes) -> bytes:
    """32 bytes from 64 hex digits; ValueError with the program's reason."""
    return _parse_hex32(name, text)


def parse(text: bytes, number: int) -> Optional[Line]:
    """Line `number` without its LF; None when it is skipped."""
    got = _parse_line(text, "verify", number == 1)
    if got is None:
        return None
    if isinstance(got, str):
        return Line(number, reason=got)
    return Line(number, got)


def chunks(stream: BinaryIO, size: int = 1 << 16) -> Iterator[List[Line]]:
    """The lines of a binary stream that are not skipped, a list for each
    read: a read returns what the stream holds (read1), so that a list ends
    where the input paused, and its lines can be answered before the next
    read blocks. A line without its end waits for the next read; one past
    MAX_LINE bytes is kept no further than that."""
    read = getattr(stream, "read1", stream.read)
    number = 0
    rest = b""
    while True:
        data = read(size)
        if not data:
            break
        *complete, tail = (rest + data).split(b"\n")
        out = []
        for raw in complete:
            number += 1
            line = parse(raw, number)
            if line is not None:
                out.append(line)
        rest = tail[:_KEPT]
        yield out
    if rest:
        line = parse(rest, number + 1)
        yield [line] if line is not None else []


def lines(stream: BinaryIO) -> Iterator[Line]:
    """The lines of a binary stream that are not skipped, in order."""
    number = 0
    for raw in stream:
        number += 1
        line = parse(raw[:-1] if raw.endswith(b"\n") else raw, number)
        if line is not None:
            yield line
