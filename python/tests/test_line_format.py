"""halvo.distributed's reading of --batch lines against the table of cases in
tests/data/line_format_cases.tsv, which the tool's own reader and parser are
held to as well: every input line of the table, as one stream, read whole
and a few bytes a read."""

import io
from pathlib import Path

import pytest

from halvo.distributed import _batch_file

TABLE = Path(__file__).resolve().parents[2] / "tests" / "data" / "line_format_cases.tsv"
SEED = bytes(range(32))
DIGEST = bytes.fromhex("ffeeddccbbaa99887766554433221100f0e0d0c0b0a090807060504030201000")
ESCAPES = {b"t": b"\t", b"r": b"\r", b"\\": b"\\"}


def expand(field: bytes) -> bytes:
    """The table's input field as the bytes of the line."""
    out, i = bytearray(), 0
    while i < len(field):
        two = field[i:i + 2]
        if two == b"\\x":
            out.append(int(field[i + 2:i + 4], 16))
            i += 4
        elif two[:1] == b"\\":
            out += ESCAPES[two[1:]]
            i += 2
        elif two == b"$S":
            out += SEED.hex().encode()
            i += 2
        elif two == b"$D":
            out += DIGEST.hex().encode()
            i += 2
        elif two == b"$_":
            out += b" " * int(field[i + 2:i + 6])
            i += 6
        else:
            out.append(field[i])
            i += 1
    return bytes(out)


def cases():
    for number, line in enumerate(TABLE.read_bytes().split(b"\n"), 1):
        if not line or line.startswith(b"%"):
            continue
        given, verify, _hash = line.split(b"\t")
        yield number, expand(given), verify.decode()


class Trickle(io.RawIOBase):
    """A stream whose reads return at most `size` bytes."""

    def __init__(self, data: bytes, size: int) -> None:
        self.data, self.size = data, size

    def readable(self) -> bool:
        return True

    def read1(self, n: int = -1) -> bytes:
        out, self.data = self.data[:min(n, self.size)], self.data[min(n, self.size):]
        return out


READERS = {
    "lines": _batch_file.lines,
    "chunks": lambda stream: (line for chunk in _batch_file.chunks(stream) for line in chunk),
}


@pytest.mark.parametrize("reader, read_size", [("lines", None), ("chunks", None), ("chunks", 7)])
def test_the_shared_table_of_cases(reader, read_size):
    table = list(cases())
    assert table, f"no cases read from {TABLE}"
    data = b"".join(given + b"\n" for _, given, _ in table)
    stream = io.BytesIO(data) if read_size is None else Trickle(data, read_size)
    read = {line.number: line for line in READERS[reader](stream)}
    for i, (number, _, want) in enumerate(table, 1):
        line = read.pop(i, None)
        if want == "skip":
            got = "skip" if line is None else line
        elif line is None:
            got = "skip"
        elif line.triple is None:
            got = f"ERROR {line.reason}"
        else:
            seed, nonce, digest = line.triple
            assert (seed, digest) == (SEED, DIGEST), f"table line {number}"
            got = f"evaluate {nonce}"
        assert got == want, f"table line {number}"
    assert not read
