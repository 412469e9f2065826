"""The line format of `halvo verify --batch`: `SEED NONCE DIGEST` a line,
fields separated by spaces or tabs, LF or CR LF line ends; blank lines and
lines whose first field starts with '#' skipped; a line longer than
MAX_LINE bytes, a wrong number of fields or a field the tool's options
would refuse is malformed, with the tool's reason."""

import re
from dataclasses import dataclass
from typing import BinaryIO, Iterator, List, Optional

MAX_LINE = 1024
MAX_REASON = 200


@dataclass
class Line:
    number: int  # from 1, skipped lines counted
    triple: Optional[tuple] = None  # (seed, nonce, digest) when well formed
    reason: str = ""  # when malformed


def printable(text: bytes) -> str:
    """Bytes outside printable ASCII as \\xNN, cut at MAX_REASON."""
    out = []
    length = 0
    for c in text:
        if length >= MAX_REASON:
            out.append("...")
            break
        piece = chr(c) if 0x20 <= c < 0x7F else f"\\x{c:02x}"
        out.append(piece)
        length += len(piece)
    return "".join(out)


class Malformed(ValueError):
    pass


def _quoted(text: bytes) -> str:
    return "'" + text.decode("latin-1") + "'"


def hex32(name: str, text: bytes) -> bytes:
    for i, c in enumerate(text):
        if chr(c) not in "0123456789abcdefABCDEF":
            raise Malformed(f"{name}: {_quoted(text)} is not hex: {_quoted(text[i:i + 1])} "
                            f"at position {i + 1}")
    if len(text) != 64:
        raise Malformed(f"{name} must be 64 hex digits (32 bytes), got {len(text)}")
    return bytes.fromhex(text.decode())


def _nonce(text: bytes) -> int:
    span = " (0 to 4294967295)"
    hex_prefix = len(text) > 2 and text[:1] == b"0" and text[1:2] in (b"x", b"X")
    digits = text[2:] if hex_prefix else text
    allowed = "0123456789abcdefABCDEF" if hex_prefix else "0123456789"
    if not digits or any(chr(c) not in allowed for c in digits):
        raise Malformed(f"nonce: {_quoted(text)} is not a number{span}")
    value = int(digits, 16 if hex_prefix else 10)
    if value > 0xFFFFFFFF:
        raise Malformed(f"nonce: {text.decode()} is out of range{span}")
    return value


def parse(text: bytes, number: int) -> Optional[Line]:
    """One line without its LF; None when it is skipped."""
    if text.endswith(b"\r"):
        text = text[:-1]
    if len(text) > MAX_LINE:
        return Line(number, reason=f"line longer than {MAX_LINE} bytes")
    fields = [f for f in re.split(rb"[ \t]+", text) if f]
    if not fields or fields[0].startswith(b"#"):
        return None
    if len(fields) != 3:
        return Line(number, reason=f"expected 3 fields, SEED NONCE DIGEST, found {len(fields)}")
    try:
        triple = (hex32("seed", fields[0]), _nonce(fields[1]), hex32("digest", fields[2]))
    except Malformed as e:
        return Line(number, reason=printable(str(e).encode("latin-1")))
    return Line(number, triple)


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
        rest = tail[:MAX_LINE + 2]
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
