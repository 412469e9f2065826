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
from typing import Iterator, Optional

import numpy as np

import halvo

from . import _arguments, _batch_file, _sizes
from ._models import Expected, WorkerModelError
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
        sub.add_argument("--wait-workers", type=_seconds, metavar="SECONDS",
                         help="with --scheduler, how long to wait for a first worker when the "
                         "scheduler has none, then fail (default: wait as long as it takes, "
                         "saying so after a few seconds)")
        sub.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                         help="progress on stderr (default: when it is a terminal)")

    search = commands.add_parser(
        "search", help="find the first nonce whose digest has its K low bits zero",
        description="Tries nonces from --start and prints the first whose digest has its "
        "lowest K bits zero as 'nonce digest', as `halvo search` does; the same answer for "
        "any number of workers. Exit status 1 when no nonce of the range qualifies or when "
        "stopped by Ctrl-C; the message then names the nonce below which every nonce was "
        "tried, where another search goes on with --start. K above 32 draws a warning (a seed "
        "has 2^32 nonces), K above dim (for dim below 256) is an error.")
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
                        help="nonces per task (default: about 1.5 s of a task's work)")

    verify = commands.add_parser(
        "verify", help="check 'SEED NONCE DIGEST' lines",
        description="Reads FILE ('-' for standard input) as `halvo verify --batch` does: one "
        "'SEED NONCE DIGEST' a line, blank lines and lines starting with # skipped, CR LF "
        "accepted; prints 'LINE OK', 'LINE MISMATCH' or 'LINE ERROR reason' in input order "
        "and a summary on stderr. Output goes out part by part, and as soon as the input "
        "pauses. Exit status 2 when a line was malformed, else 1 when a digest did not "
        "verify, else 0.")
    common(verify)
    verify.add_argument("--batch", required=True, metavar="FILE", help="the lines to check")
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
        with client:
            _wait_for_workers(client, args, prefix)
            yield client
        return
    with LocalCluster(n_workers=args.workers, threads_per_worker=args.worker_threads,
                      processes=True, host="127.0.0.1", dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        yield client


def _resume(resume: int) -> str:
    if resume >= NONCES:
        return ""
    return f"; every nonce below {resume} was tried: go on with --start {resume}"


def _search(args, expected: Expected, prefix: str) -> int:
    if args.count is not None and args.count > NONCES - args.start:
        raise Usage(f"--count: {args.count} is out of range (1 to {NONCES - args.start})")
    count = args.count if args.count is not None else NONCES - args.start
    last = args.start + count - 1
    bits = _arguments.settable_bits(expected.dim)
    if args.zero_bits > bits:
        raise Usage(f"--zero-bits {args.zero_bits} exceeds the {bits} digest bits a model of "
                    f"dim {expected.dim} can set; no digest has more zero bits")
    if args.zero_bits > 32:
        print(f"{prefix}: warning: a digest has its lowest {args.zero_bits} bits zero once in "
              f"2^{args.zero_bits} tries on average, and a seed has only 2^32 nonces",
              file=sys.stderr, flush=True)
    with _client(args, prefix) as client:
        r = run_search(client, expected, args.seed, args.zero_bits, args.start, count,
                       args.chunk, args.threads, args.progress, interruptible=True)
    counted = f"{r.tried} digests in {duration(r.seconds)}"
    if r.interrupted:
        raise Failure(f"interrupted after {counted}, no nonce found{_resume(r.resume)}")
    if r.nonce is None:
        raise Failure(f"no nonce from {args.start} to {last} gives a digest with its lowest "
                      f"{args.zero_bits} bits zero ({counted}){_resume(r.resume)}")
    try:
        _write(f"{r.nonce} {r.digest.hex()}\n")
    except _WriteFailed as e:
        raise Failure(f"cannot write the output: {e}") from None
    if args.progress or (args.progress is None and sys.stderr.isatty()):
        print(f"found after {counted}", file=sys.stderr)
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
    counts = {"checked": 0, "mismatched": 0, "malformed": 0, "last": 0}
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
            out.append(f"{line.number} {'OK' if verdict else 'MISMATCH'}\n")
            moved["checked"] += 1
            moved["mismatched"] += not verdict
            moved["last"] = line.number
        malformed_lines()
        if not out:
            return
        with interrupts.held():
            _write("".join(out))
            for k in ("checked", "mismatched", "malformed"):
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
        malformed = counts["malformed"]
        print(f"checked {checked} digests in {duration(seconds)} "
              f"({rate_text(checked, seconds)}): {checked - mismatched} OK, {mismatched} "
              f"MISMATCH, {malformed} malformed {'line' if malformed == 1 else 'lines'}",
              file=sys.stderr)
    if counts["malformed"]:
        return 2
    return 1 if counts["mismatched"] else 0


class _Said(logging.Handler):
    """The package's messages during a run (workers lost or joined) on
    stderr, after the command's name as its other messages."""

    def __init__(self, prefix: str) -> None:
        super().__init__(logging.WARNING)
        self.prefix = prefix

    def emit(self, record: logging.LogRecord) -> None:
        print(f"{self.prefix}: {record.getMessage()}", file=sys.stderr, flush=True)


def _interrupts_kept(hook):
    """sys.unraisablehook that keeps Ctrl-C: a KeyboardInterrupt raised while
    a finalizer or a weak reference's callback ran would be printed and lost
    there, and the command would go on; it is raised again in the main
    thread, where the command ends on it."""
    def handle(unraisable) -> None:
        if isinstance(unraisable.exc_value, KeyboardInterrupt):
            # From another thread: called here, the handler would raise
            # inside this hook, and the interrupt would be lost again.
            threading.Thread(target=_thread.interrupt_main, daemon=True).start()
            return
        hook(unraisable)
    return handle


def main(argv: Optional[list] = None) -> int:
    sys.unraisablehook = _interrupts_kept(sys.unraisablehook)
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
            try:
                expected = Expected.of(args.model)
            except halvo.ModelError as e:
                raise Failure(str(e)) from None
            return (_search if args.command == "search" else _verify)(args, expected, prefix)
        except Usage as e:
            command.error(str(e))
    except (Failure, WorkerModelError) as e:
        if "cannot write the output" in str(e):
            _drop_output()
        print(f"{prefix}: {e}", file=sys.stderr)
        return 1
    except Exception as e:
        print(f"{prefix}: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
