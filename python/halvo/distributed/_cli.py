"""python3 -m halvo.distributed: search and verify --batch on a Dask
cluster, printing what the halvo program prints, with its exit statuses (0
success, 1 failure, 2 usage or a malformed line)."""

import argparse
import collections
import contextlib
import logging
import sys
import time
from typing import Iterator, Optional

import halvo

from . import _batch_file, _sizes
from ._models import Expected, WorkerModelError
from ._progress import duration, rate_text
from ._search import NONCES, run_search
from ._verify import iterable_parts, verify_stream

PROG = "python3 -m halvo.distributed"


def _seed(text: str) -> bytes:
    try:
        return _batch_file.hex32("--seed", text.encode("latin-1"))
    except _batch_file.Malformed as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _number(low: int, high: int):
    def parse(text: str) -> int:
        hex_prefix = len(text) > 2 and text[0] == "0" and text[1] in "xX"
        digits = text[2:] if hex_prefix else text
        allowed = "0123456789abcdefABCDEF" if hex_prefix else "0123456789"
        if not digits or any(c not in allowed for c in digits):
            raise argparse.ArgumentTypeError(f"'{text}' is not a number ({low} to {high})")
        value = int(digits, 16 if hex_prefix else 10)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{text} is out of range ({low} to {high})")
        return value

    return parse


def _parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog=PROG,
        description="halvo search and verify --batch on a Dask cluster: the scheduler at "
        "--scheduler, or without it a LocalCluster of worker processes on this machine.")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def common(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("model", metavar="MODEL",
                         help="model file, at this path on the client and on every worker")
        sub.add_argument("--scheduler", metavar="ADDRESS",
                         help="Dask scheduler, e.g. tcp://host:8786 (default: a LocalCluster)")
        sub.add_argument("--threads", type=_number(1, 1024), default=1, metavar="T",
                         help="threads each task evaluates on (default 1: a worker runs as "
                         "many tasks at once as it has threads)")
        sub.add_argument("--workers", type=_number(1, 1024), metavar="W",
                         help="worker processes of the LocalCluster (default: Dask's choice)")
        sub.add_argument("--worker-threads", type=_number(1, 1024), metavar="T",
                         help="threads of each LocalCluster worker (default: Dask's choice)")
        sub.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                         help="progress on stderr (default: when it is a terminal)")

    search = commands.add_parser(
        "search", help="find the first nonce whose digest has its K low bits zero",
        description="Tries nonces from --start and prints the first whose digest has its "
        "lowest K bits zero as 'nonce digest', as `halvo search` does; the same answer for "
        "any number of workers. Exit status 1 when no nonce of the range qualifies or when "
        "stopped by Ctrl-C.")
    common(search)
    search.add_argument("--seed", type=_seed, required=True, metavar="HEX",
                        help="64 hex digits (32 bytes), byte 0 first")
    search.add_argument("--zero-bits", type=_number(0, 256), required=True, metavar="K",
                        help="number K of low digest bits that must be zero, 0 to 256")
    search.add_argument("--start", type=_number(0, NONCES - 1), default=0, metavar="N",
                        help="first nonce to try (decimal, or hex after 0x; default 0)")
    search.add_argument("--count", type=_number(1, NONCES), metavar="N",
                        help="nonces to try (default: up to 4294967295)")
    search.add_argument("--chunk", type=_number(1, NONCES), metavar="N",
                        help="nonces per task (default: about a second of a thread's work)")

    verify = commands.add_parser(
        "verify", help="check 'SEED NONCE DIGEST' lines",
        description="Reads FILE ('-' for standard input) as `halvo verify --batch` does: one "
        "'SEED NONCE DIGEST' a line, blank lines and lines starting with # skipped, CR LF "
        "accepted; prints 'LINE OK', 'LINE MISMATCH' or 'LINE ERROR reason' in input order "
        "and a summary on stderr. Exit status 2 when a line was malformed, else 1 when a "
        "digest did not verify, else 0.")
    common(verify)
    verify.add_argument("--batch", required=True, metavar="FILE", help="the lines to check")
    verify.add_argument("--part", type=_number(1, 1 << 30), metavar="N",
                        help="lines per task (default: about a second of a thread's work)")
    return top


class Failure(Exception):
    """A message for stderr and exit status 1."""


@contextlib.contextmanager
def _client(args) -> Iterator:
    from distributed import Client, LocalCluster

    if args.scheduler:
        try:
            client = Client(args.scheduler, timeout="20s")
        except OSError as e:
            raise Failure(f"cannot reach the scheduler at {args.scheduler}: {e}") from None
        with client:
            yield client
        return
    with LocalCluster(n_workers=args.workers, threads_per_worker=args.worker_threads,
                      processes=True, host="127.0.0.1", dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        yield client


def _search(args, expected: Expected) -> int:
    count = args.count if args.count is not None else NONCES - args.start
    last = min(args.start + count, NONCES) - 1
    with _client(args) as client:
        r = run_search(client, expected, args.seed, args.zero_bits, args.start, count,
                       args.chunk, args.threads, args.progress, interruptible=True)
    counted = f"{r.tried} digests in {duration(r.seconds)}"
    if r.interrupted:
        raise Failure(f"interrupted after {counted}, no nonce found")
    if r.nonce is None:
        raise Failure(f"no nonce from {args.start} to {last} gives a digest with its lowest "
                      f"{args.zero_bits} bits zero ({counted})")
    with halvo.Model(expected.path) as model:
        digest = model.digest(args.seed, r.nonce)
    print(f"{r.nonce} {digest.hex()}", flush=True)
    if args.progress or (args.progress is None and sys.stderr.isatty()):
        print(f"found after {counted}", file=sys.stderr)
    return 0


def _verify(args, expected: Expected) -> int:
    if args.batch == "-":
        stream = contextlib.nullcontext(sys.stdin.buffer)
    else:
        try:
            stream = open(args.batch, "rb")
        except OSError as e:
            raise Failure(f"cannot open {args.batch}: {e.strerror}") from None
    part = args.part or _sizes.verify_part(expected.layers, expected.dim, expected.hidden,
                                          args.threads)
    pending: "collections.deque[_batch_file.Line]" = collections.deque()
    checked = mismatched = malformed = last = 0
    out = sys.stdout

    def triples(lines):
        for line in lines:
            pending.append(line)
            if line.triple is not None:
                yield line.triple

    def flush_malformed() -> None:
        nonlocal malformed, last
        while pending and pending[0].triple is None:
            line = pending.popleft()
            out.write(f"{line.number} ERROR {line.reason}\n")
            malformed += 1
            last = line.number

    started = time.monotonic()
    try:
        with stream as f, _client(args) as client:
            parts = iterable_parts(triples(_batch_file.lines(f)), part)
            for ok in verify_stream(client, expected, parts, args.threads, args.progress):
                for verdict in ok:
                    flush_malformed()
                    line = pending.popleft()
                    out.write(f"{line.number} {'OK' if verdict else 'MISMATCH'}\n")
                    checked += 1
                    mismatched += not verdict
                    last = line.number
                out.flush()
            flush_malformed()
            out.flush()
    except KeyboardInterrupt:
        out.flush()
        raise Failure(f"interrupted; the output holds the results of the lines up to line "
                      f"{last}") from None
    finally:
        seconds = time.monotonic() - started
        print(f"checked {checked} digests in {duration(seconds)} "
              f"({rate_text(checked, seconds)}): {checked - mismatched} OK, {mismatched} "
              f"MISMATCH, {malformed} malformed {'line' if malformed == 1 else 'lines'}",
              file=sys.stderr)
    if malformed:
        return 2
    return 1 if mismatched else 0


def main(argv: Optional[list] = None) -> int:
    args = _parser().parse_args(argv)
    prefix = f"{PROG} {args.command}"
    try:
        try:
            expected = Expected.of(args.model)
        except halvo.ModelError as e:
            raise Failure(str(e)) from None
        return (_search if args.command == "search" else _verify)(args, expected)
    except (Failure, WorkerModelError) as e:
        print(f"{prefix}: {e}", file=sys.stderr)
        return 1
    except Exception as e:
        print(f"{prefix}: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
