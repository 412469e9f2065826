"""python3 -m halvo.distributed: search and verify --batch on a Dask
cluster, printing what the halvo program prints, with its exit statuses (0
success, 1 failure, 2 usage or a malformed line)."""

import _thread
import argparse
import collections
import contextlib
import logging
import os
import queue
import signal
import sys
import threading
import time
import typing
from typing import Iterator, Optional

import numpy as np

import halvo

from . import _arguments, _batch_file, _sizes
from ._models import Expected, WorkerModelError
from ._workers import WorkerCheckError
from ._progress import duration, rate_text
from ._search import NONCES, run_search
from ._verify import END, verify_stream

PROG = "python3 -m halvo.distributed"


def _seed(text: str) -> bytes:
    given = text.encode("latin-1")
    try:
        return _batch_file.hex32("--seed", given)
    except ValueError as e:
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


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of seconds") from None
    if not 0 < value <= 1e6:
        raise argparse.ArgumentTypeError(f"{text} is out of range (more than 0, at most 1000000)")
    return value


class _Parser(argparse.ArgumentParser):
    """Usage errors as the halvo program says them: the command, the
    message, and where the options are; exit status 2."""

    def error(self, message: str) -> "typing.NoReturn":
        if message.startswith("argument "):
            message = message[len("argument "):]
        # "--seed must be ...", not "--seed: must be ..." nor
        # "--seed: --seed must be ...".
        option, colon, rest = message.partition(": ")
        if colon and rest.startswith(option + " "):
            message = rest
        message = message.replace(": must be ", " must be ", 1)
        self.exit(2, f"{self.prog}: {message}\nRun '{self.prog} --help' for the options.\n")


def _fingerprint(text: str) -> int:
    for i, c in enumerate(text):
        if c not in "0123456789abcdefABCDEF":
            raise argparse.ArgumentTypeError(f"'{text}' is not hex: '{c}' at position {i + 1}")
    if len(text) != 16:
        raise argparse.ArgumentTypeError(
            f"must be 16 hex digits, as info prints it, got {len(text)}")
    return int(text, 16)


def _ranges(text: str) -> "list[tuple[int, int]]":
    ranges = []
    for part in text.split(","):
        first, dash, last = part.partition("-")
        number = _number(0, NONCES - 1)
        try:
            if not dash:
                raise argparse.ArgumentTypeError("")
            a, b = number(first), number(last)
        except argparse.ArgumentTypeError:
            raise argparse.ArgumentTypeError(
                f"'{part}' is not a range FIRST-LAST of nonces from 0 to {NONCES - 1}") from None
        if a > b:
            raise argparse.ArgumentTypeError(f"'{part}' ends before it begins")
        ranges.append((a, b))
    return ranges


def _parser() -> argparse.ArgumentParser:
    top = _Parser(
        prog=PROG,
        description="halvo search and verify --batch on a Dask cluster: the scheduler at "
        "--scheduler, or without it a LocalCluster of worker processes on this machine.")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                  parser_class=_Parser)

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
        sub.add_argument("--wait-workers", type=_seconds, metavar="SECONDS",
                         help="with --scheduler, how long to wait for a first worker when the "
                         "scheduler has none, then fail (default: wait as long as it takes, "
                         "saying so after a few seconds)")
        sub.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                         help="progress on stderr (default: when it is a terminal)")

    search = commands.add_parser(
        "search", help="find the first nonce whose digest has its K low bits zero",
        description="Tries the nonces from --start to --end (or --count of them) and prints "
        "the first whose digest has its lowest K bits zero as 'nonce digest', as `halvo "
        "search` does; with --all every one of the range, and with --max-results N the first "
        "N, each line as soon as every smaller nonce has been tried; the same answers for any "
        "number of workers. With --json each result is a line {\"nonce\": N, \"digest\": "
        "\"HEX\"}, and a last line gives the model, the request and the outcome, as the "
        "tool's. Exit status 1 when no nonce of the range qualifies or when stopped by Ctrl-C; "
        "the message then names the nonce below which every nonce was tried, where another "
        "search goes on with --start (\"resume\" in JSON), and the ranges above it that were "
        "tried too, which it skips with --skip (\"skip\" in JSON). K above 32 draws a warning "
        "(a seed has 2^32 nonces), K above dim (for dim below 256) is an error.")
    common(search)
    search.add_argument("--seed", type=_seed, required=True, metavar="HEX",
                        help="64 hex digits (32 bytes), byte 0 first")
    search.add_argument("--zero-bits", type=_number(0, 256), required=True, metavar="K",
                        help="number K of low digest bits that must be zero, 0 to 256")
    search.add_argument("--start", type=_number(0, NONCES - 1), default=0, metavar="N",
                        help="first nonce to try (decimal, or hex after 0x; default 0)")
    search.add_argument("--count", type=_number(1, NONCES), metavar="N",
                        help="nonces to try (default: up to 4294967295)")
    search.add_argument("--end", type=_number(0, NONCES - 1), metavar="N",
                        help="last nonce to try (default 4294967295); excludes --count")
    search.add_argument("--all", action="store_true",
                        help="print every qualifying nonce of the range, in order")
    search.add_argument("--max-results", type=_number(1, NONCES), metavar="N",
                        help="print the first N qualifying nonces, in order, and stop; "
                        "excludes --all")
    search.add_argument("--fingerprint", type=_fingerprint, metavar="HEX",
                        help="refuse the model unless its fingerprint is this (16 hex digits, "
                        "as info prints it)")
    search.add_argument("--json", action="store_true",
                        help="print JSON lines instead of 'nonce digest' lines")
    search.add_argument("--skip", type=_ranges, default=[], metavar="RANGES",
                        help="nonces already tried, FIRST-LAST[,FIRST-LAST...]: the ranges "
                        "an interrupted search names, skipped here")
    search.add_argument("--chunk", type=_number(1, NONCES), metavar="N",
                        help="nonces per task (default: about 1.5 s of a task's work)")

    verify = commands.add_parser(
        "verify", help="check 'SEED NONCE DIGEST' lines",
        description="Reads FILE ('-' for standard input) as `halvo verify --batch` does: one "
        "'SEED NONCE DIGEST' a line, blank lines and lines starting with # skipped, CR LF "
        "accepted; prints 'LINE OK', 'LINE MISMATCH' or 'LINE ERROR reason' in input order "
        "(with --zero-bits, 'LINE TOO_FEW_ZERO_BITS N' for a right digest with N zero bits, "
        "fewer than K) and a summary on stderr. Output goes out part by part, and as soon as "
        "the input pauses. Exit status 2 when a line was malformed, else 1 when a digest did "
        "not verify or had too few zero bits, else 0.")
    common(verify)
    verify.add_argument("--batch", required=True, metavar="FILE", help="the lines to check")
    verify.add_argument("--zero-bits", type=_number(0, 256), metavar="K",
                        help="also require K zero bits, 0 to 256, counted as search counts them")
    verify.add_argument("--part", type=_number(1, 1 << 30), metavar="N",
                        help="lines per task (default: about 1.5 s of a task's work)")
    top.commands = {"search": search, "verify": verify}
    return top


class Failure(Exception):
    """A message for stderr and exit status 1."""


class Usage(Exception):
    """A usage error found after parsing: exit status 2."""


class _WriteFailed(Exception):
    def __init__(self, error: OSError) -> None:
        super().__init__(error.strerror or str(error))


def _write(text: str) -> None:
    """text to standard output, flushed; _WriteFailed when it cannot go."""
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as e:
        raise _WriteFailed(e) from None


def _drop_output() -> None:
    """Standard output onto /dev/null, so that what it still holds does not
    fail again at exit."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass


class _Interrupts:
    """Ctrl-C as KeyboardInterrupt, held back while `held` is entered: an
    output line and the counters that count it move together."""

    def __init__(self) -> None:
        self.holding = False
        self.pending = False

    def _handler(self, signum, frame) -> None:
        if self.holding:
            self.pending = True
            return
        if _in_unraisable_hook(frame):
            # Raised here, it would be printed and lost with the hook's.
            _interrupt_main_soon()
            return
        raise KeyboardInterrupt

    @contextlib.contextmanager
    def installed(self) -> Iterator[None]:
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        previous = signal.signal(signal.SIGINT, self._handler)
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, previous)

    @contextlib.contextmanager
    def held(self) -> Iterator[None]:
        self.holding = True
        try:
            yield
        finally:
            self.holding = False
        if self.pending:
            self.pending = False
            raise KeyboardInterrupt


def _scheduler_address(address: str) -> str:
    from distributed.comm import parse_address
    from distributed.comm.registry import get_backend

    try:
        scheme, location = parse_address(address)
        get_backend(scheme)
    except ValueError as e:
        raise Usage(f"--scheduler: {address}: {e}") from None
    if not location:
        raise Usage(f"--scheduler: {address}: no host")
    return address


# How long a scheduler may have no worker before the command says so.
_QUIET_WAIT = 3.0


def _wait_for_workers(client, args, prefix: str) -> None:
    limit = args.wait_workers
    if client.nthreads():
        return
    first = _QUIET_WAIT if limit is None else min(_QUIET_WAIT, limit)
    try:
        client.wait_for_workers(1, timeout=first)
        return
    except TimeoutError:
        pass
    waiting = "waiting for one" + (f" up to {limit:g} s" if limit is not None else "")
    print(f"{prefix}: the scheduler at {args.scheduler} has no workers; {waiting}",
          file=sys.stderr, flush=True)
    try:
        client.wait_for_workers(1, timeout=None if limit is None else max(limit - first, 0.01))
    except TimeoutError:
        raise Failure(f"no worker joined the scheduler at {args.scheduler} in {limit:g} s") \
            from None


# How long the first try at a scheduler may take: a local network answers
# in far less.
_PROBE_SECONDS = 0.5


def _refused(address: str) -> Optional[str]:
    """Why nothing accepts connections at a tcp:// or tls:// address, or
    None. The client retries a refused connection until its timeout, so a
    scheduler that is not there would be said only after it. A connection
    made and closed by Dask's own comm leaves no line in the scheduler's
    log, so that goes first; a plain socket only when that fails."""
    import asyncio
    import socket

    from distributed.comm import connect
    from distributed.comm.addressing import parse_address, parse_host_port

    scheme, location = parse_address(address)
    if scheme not in ("tcp", "tls"):
        return None
    try:
        host, port = parse_host_port(location)
    except ValueError:
        return None

    async def probe() -> None:
        # A try that timed out leaves a future nobody awaits, which this
        # loop would print about when it is collected, after the probe.
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
        comm = await connect(address, timeout=_PROBE_SECONDS)
        await comm.close()

    try:
        asyncio.run(probe())
        return None
    except OSError:
        pass
    try:
        socket.create_connection((host, port), timeout=_PROBE_SECONDS).close()
    except socket.timeout:
        return None
    except OSError as e:
        return e.strerror or str(e)
    return None


def _timed_out_unread(context: dict) -> bool:
    """Whether the loop reports a future that timed out with nobody left to
    read it. The client stops its loop as it closes: a timed wait of the
    loop's own (tornado's with_timeout, under its batched sends) that
    expires then has set its TimeoutError but its waiter never runs again,
    and the future would be printed about when it is collected at exit."""
    return (isinstance(context.get("exception"), TimeoutError) and "future" in context
            and context.get("message", "").startswith("Future exception was never retrieved"))


@contextlib.contextmanager
def _closing(client) -> Iterator:
    """The client, closed at the end of the block, its loop's unread
    timeouts from then on dropped; every other report of the loop goes to
    its default handler."""
    try:
        yield client
    finally:
        loop = client.loop.asyncio_loop

        def handler(loop, context) -> None:
            if not _timed_out_unread(context):
                loop.default_exception_handler(context)

        loop.set_exception_handler(handler)
        client.close()


@contextlib.contextmanager
def _client(args, prefix: str) -> Iterator:
    from distributed import Client, LocalCluster

    if args.scheduler:
        refused = _refused(args.scheduler)
        if refused is not None:
            raise Failure(f"cannot reach the scheduler at {args.scheduler}: {refused}")
        try:
            client = Client(args.scheduler, timeout="20s")
        except OSError as e:
            raise Failure(f"cannot reach the scheduler at {args.scheduler}: {e}") from None
        with _closing(client):
            _wait_for_workers(client, args, prefix)
            yield client
        return
    with LocalCluster(n_workers=args.workers, threads_per_worker=args.worker_threads,
                      processes=True, host="127.0.0.1", dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, _closing(Client(cluster)) as client:
        yield client


def _go_on(resume: int, skip) -> str:
    """Where another search goes on: from resume, skipping the ranges above
    it that were tried too."""
    if resume >= NONCES:
        return ""
    if not skip:
        return f"; every nonce below {resume} was tried: go on with --start {resume}"
    ranges = ",".join(f"{a}-{b}" for a, b in skip)
    return (f"; every nonce below {resume} was tried, and those of {ranges}: go on with "
            f"--start {resume} --skip {ranges}")


def _json(members: "list[tuple[str, object]]") -> str:
    """One JSON line, members in order, as the halvo program writes them."""
    import json

    def value(v) -> str:
        return v[1] if isinstance(v, tuple) and v[0] == "raw" else json.dumps(v)

    return "{" + ", ".join(f"{json.dumps(k)}: {value(v)}" for k, v in members) + "}\n"


def _search_range(args) -> "tuple[int, int]":
    """The nonces to try and the results wanted (0: all), from the options,
    checked before the model is opened as the tool checks them."""
    if args.count is not None and args.end is not None:
        raise Usage("--count excludes --end")
    if args.all and args.max_results is not None:
        raise Usage("--all excludes --max-results")
    if args.count is not None and args.count > NONCES - args.start:
        raise Usage(f"--count: {args.count} is out of range (1 to {NONCES - args.start})")
    if args.end is not None and args.end < args.start:
        raise Usage(f"--end: {args.end} is out of range ({args.start} to {NONCES - 1})")
    if args.count is not None:
        count = args.count
    elif args.end is not None:
        count = args.end - args.start + 1
    else:
        count = NONCES - args.start
    return count, args.max_results if args.max_results is not None else 0 if args.all else 1


def _search(args, expected: Expected, prefix: str) -> int:
    count, most = _search_range(args)
    last = args.start + count - 1
    if args.fingerprint is not None and args.fingerprint != expected.fingerprint:
        raise Failure(f"{args.model} has fingerprint {expected.fingerprint:016x}, not "
                      f"{args.fingerprint:016x} as --fingerprint requires")
    bits = _arguments.settable_bits(expected.dim)
    if args.zero_bits > bits:
        raise Usage(f"--zero-bits {args.zero_bits} exceeds the {bits} digest bits a model of "
                    f"dim {expected.dim} can set; no digest has more zero bits")
    if args.zero_bits > 32:
        print(f"{prefix}: warning: a digest has its lowest {args.zero_bits} bits zero once in "
              f"2^{args.zero_bits} tries on average, and a seed has only 2^32 nonces",
              file=sys.stderr, flush=True)
    request = [("model", args.model), ("fingerprint", f"{expected.fingerprint:016x}"),
               ("seed", args.seed.hex()), ("zero_bits", args.zero_bits),
               ("start", args.start), ("end", last), ("max_results", most or None)]

    def hit(nonce: int, digest: bytes) -> None:
        if args.json:
            _write(_json([("nonce", nonce), ("digest", digest.hex())]))
        else:
            _write(f"{nonce} {digest.hex()}\n")

    try:
        with _client(args, prefix) as client:
            r = run_search(client, expected, args.seed, args.zero_bits, args.start, count,
                           args.chunk, args.threads, args.progress, interruptible=True,
                           max_results=most, skip=args.skip, on_hit=hit)
        if args.json:
            outcome = ("interrupted" if r.interrupted else "found" if r.hits else "exhausted")
            summary = [("result", outcome), ("found", len(r.hits)), ("tried", r.tried),
                       ("seconds", ("raw", f"{r.seconds:.3f}")),
                       ("resume", r.resume if r.resume < NONCES else None)]
            if r.skip:
                summary.append(("skip", [list(x) for x in r.skip]))
            _write(_json(request + summary))
    except _WriteFailed as e:
        raise Failure(f"cannot write the output: {e}") from None
    except (WorkerModelError, Failure) as e:
        if args.json:
            with contextlib.suppress(_WriteFailed):
                _write(_json(request + [("result", "failed"), ("error", str(e)), ("found", None),
                                        ("tried", None), ("seconds", None), ("resume", None)]))
        raise
    counted = f"{r.tried} digests in {duration(r.seconds)}"
    go_on = _go_on(r.resume, r.skip)
    if r.interrupted:
        found = f"{len(r.hits)} found" if r.hits else "no nonce found"
        raise Failure(f"interrupted after {counted}, {found}{go_on}")
    if not r.hits:
        raise Failure(f"no nonce from {args.start} to {last} gives a digest with its lowest "
                      f"{args.zero_bits} bits zero ({counted}){go_on}")
    if args.progress or (args.progress is None and sys.stderr.isatty()):
        print(f"found {len(r.hits)} after {counted}", file=sys.stderr)
    return 0


class _BatchSource:
    """Parts of the batch file for verify_stream: the lines a thread reads,
    taken as they arrive (malformed ones too, into `pending`, to be
    answered in order), at most `size` lines a part."""

    def __init__(self, stream, size: int, pending: "collections.deque") -> None:
        self.size = size
        self.pending = pending
        self.buffer: "collections.deque[_batch_file.Line]" = collections.deque()
        self.ended = False
        self.chunks: "queue.Queue" = queue.Queue(maxsize=64)
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream) -> None:
        try:
            for chunk in _batch_file.chunks(stream):
                self.chunks.put(chunk)
            self.chunks.put(None)
        except BaseException as e:  # noqa: B902 - handed to the main thread
            self.chunks.put(e)

    def next_part(self, block: bool):
        while not self.ended and len(self.buffer) < self.size:
            try:
                chunk = self.chunks.get(block=block and not self.buffer)
            except queue.Empty:
                break
            if chunk is None:
                self.ended = True
            elif isinstance(chunk, BaseException):
                raise Failure(f"cannot read the input: {chunk}")
            else:
                self.buffer.extend(chunk)
        if not self.buffer:
            return END if self.ended else None
        lines = [self.buffer.popleft() for _ in range(min(self.size, len(self.buffer)))]
        self.pending.extend(lines)
        triples = [line.triple for line in lines if line.triple is not None]
        return (np.frombuffer(b"".join(t[0] for t in triples), np.uint8).reshape(-1, 32),
                np.array([t[1] for t in triples], np.uint32),
                np.frombuffer(b"".join(t[2] for t in triples), np.uint8).reshape(-1, 32))


def _verify(args, expected: Expected, prefix: str) -> int:
    if args.batch == "-":
        stream = contextlib.nullcontext(sys.stdin.buffer)
    else:
        try:
            stream = open(args.batch, "rb")
        except OSError as e:
            raise Failure(f"cannot open {args.batch}: {e.strerror}") from None
    pending: "collections.deque[_batch_file.Line]" = collections.deque()
    counts = {"checked": 0, "mismatched": 0, "too_few": 0, "malformed": 0, "last": 0}
    least = args.zero_bits or 0
    interrupts = _Interrupts()

    # The answers of the pending lines up to the verdicts given, in order,
    # written together with the counters that count them.
    def answer(ok) -> None:
        out, moved = [], dict.fromkeys(counts, 0)

        def malformed_lines() -> None:
            while pending and pending[0].triple is None:
                line = pending.popleft()
                out.append(f"{line.number} ERROR {line.reason}\n")
                moved["malformed"] += 1
                moved["last"] = line.number

        for verdict in ok:
            malformed_lines()
            line = pending.popleft()
            # A right digest is the one computed: its zero bits are the claim's.
            bits = halvo.zero_bits(line.triple[2]) if verdict and least else 0
            if not verdict:
                out.append(f"{line.number} MISMATCH\n")
            elif bits < least:
                out.append(f"{line.number} TOO_FEW_ZERO_BITS {bits}\n")
            else:
                out.append(f"{line.number} OK\n")
            moved["checked"] += 1
            moved["mismatched"] += not verdict
            moved["too_few"] += bool(verdict) and bits < least
            moved["last"] = line.number
        malformed_lines()
        if not out:
            return
        with interrupts.held():
            _write("".join(out))
            for k in ("checked", "mismatched", "too_few", "malformed"):
                counts[k] += moved[k]
            counts["last"] = moved["last"]

    def upto() -> str:
        if counts["last"] == 0:
            return "no result was written"
        return f"the output holds the results of the lines up to line {counts['last']}"

    started = time.monotonic()
    try:
        with interrupts.installed(), stream as f, _client(args, prefix) as client:
            part = args.part or _sizes.verify_part(
                _sizes.measured_rate(client, expected, args.threads), args.threads)
            source = _BatchSource(f, part, pending)
            for ok in verify_stream(client, expected, source, args.threads, args.progress):
                answer(ok)
            answer(np.zeros(0, bool))
    except KeyboardInterrupt:
        raise Failure(f"interrupted; {upto()}") from None
    except _WriteFailed as e:
        raise Failure(f"cannot write the output: {e}; {upto()}") from None
    finally:
        seconds = time.monotonic() - started
        checked, mismatched = counts["checked"], counts["mismatched"]
        too_few, malformed = counts["too_few"], counts["malformed"]
        few = f" {too_few} TOO_FEW_ZERO_BITS," if args.zero_bits is not None else ""
        print(f"checked {checked} digests in {duration(seconds)} "
              f"({rate_text(checked, seconds)}): {checked - mismatched - too_few} OK, "
              f"{mismatched} MISMATCH,{few} {malformed} malformed "
              f"{'line' if malformed == 1 else 'lines'}", file=sys.stderr)
    if counts["malformed"]:
        return 2
    return 1 if counts["mismatched"] or counts["too_few"] else 0


class _Said(logging.Handler):
    """The package's messages during a run (workers lost or joined) on
    stderr, after the command's name as its other messages."""

    def __init__(self, prefix: str) -> None:
        super().__init__(logging.WARNING)
        self.prefix = prefix

    def emit(self, record: logging.LogRecord) -> None:
        print(f"{self.prefix}: {record.getMessage()}", file=sys.stderr, flush=True)


def _interrupt_main_soon() -> None:
    """Ctrl-C for the main thread again, sent from a new thread, which this
    one does not wait for."""
    _thread.start_new_thread(_thread.interrupt_main, ())


class _InterruptsKept:
    """sys.unraisablehook that keeps Ctrl-C: a KeyboardInterrupt raised while
    a finalizer or a weak reference's callback ran would be printed and lost
    there, and the command would go on; it is sent to the main thread again,
    whose handler raises it once outside this hook."""

    def __init__(self, hook) -> None:
        self.hook = hook

    def __call__(self, unraisable) -> None:
        if isinstance(unraisable.exc_value, KeyboardInterrupt):
            _interrupt_main_soon()
            return
        self.hook(unraisable)


def _in_unraisable_hook(frame) -> bool:
    while frame is not None:
        if frame.f_code is _InterruptsKept.__call__.__code__:
            return True
        frame = frame.f_back
    return False


def main(argv: Optional[list] = None) -> int:
    sys.unraisablehook = _InterruptsKept(sys.unraisablehook)
    parser = _parser()
    args = parser.parse_args(argv)
    prefix = f"{PROG} {args.command}"
    said = logging.getLogger("halvo.distributed")
    said.addHandler(_Said(prefix))
    said.propagate = False
    command = parser.commands[args.command]
    try:
        try:
            if args.scheduler:
                _scheduler_address(args.scheduler)
            if args.command == "search":
                _search_range(args)
            try:
                expected = Expected.of(args.model)
            except halvo.ModelError as e:
                raise Failure(str(e)) from None
            return (_search if args.command == "search" else _verify)(args, expected, prefix)
        except Usage as e:
            command.error(str(e))
    except (Failure, WorkerModelError, WorkerCheckError) as e:
        if "cannot write the output" in str(e):
            _drop_output()
        print(f"{prefix}: {e}", file=sys.stderr)
        return 1
    except Exception as e:
        print(f"{prefix}: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
