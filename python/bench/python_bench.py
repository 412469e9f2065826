"""Model.digests beside the batched rate of `halvo bench`, and the cost of
one Model.digest call beside one halvo_eval call in C, in one run.

    /usr/bin/python3 python/bench/python_bench.py BUILD_DIR [MODEL] [--seconds S] [--rounds R]

BUILD_DIR is a build with HALVO_BUILD_PYTHON and HALVO_BUILD_BENCH on (its
python/ package, tools/halvo and python/eval_call_bench are used); MODEL is
models/default.hlvo by default. The rates are digests per second; the tool
and the package take turns, R rounds of S seconds each, and each ratio is
taken within a round.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_env import host

SEED = bytes(32)


def digests_rate(model, seconds, threads, python_threads=1):
    """Digests per second of Model.digests, each call a few hundred
    milliseconds of work: `threads` threads inside each call, or
    `python_threads` Python threads each making its own calls."""
    per_call = 4096 * threads
    done = [0] * python_threads
    deadline = time.monotonic() + seconds

    def loop(t):
        start = t * (1 << 26)
        while time.monotonic() < deadline:
            model.digests(SEED, start + done[t], per_call, threads=threads)
            done[t] += per_call

    began = time.monotonic()
    workers = [threading.Thread(target=loop, args=(t,)) for t in range(python_threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(done) / (time.monotonic() - began)


def tool_rates(tool, model, seconds, threads):
    out = subprocess.run(
        [tool, "bench", model, "--seconds", str(seconds), "--threads", str(threads), "--json"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    batched = json.loads(out)["batched"]
    return batched["single"]["digests_per_second"], batched["multi"]["digests_per_second"]


def python_call_ns(model, calls):
    digest = model.digest
    best = float("inf")
    for _ in range(5):
        began = time.perf_counter()
        for n in range(calls):
            digest(SEED, n)
        best = min(best, (time.perf_counter() - began) / calls)
    return best * 1e9


def c_call_ns(program, model, calls):
    out = subprocess.run([program, model, str(calls)], check=True, capture_output=True, text=True)
    return float(out.stdout.split()[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=Path)
    parser.add_argument("model", nargs="?", default="models/default.hlvo")
    parser.add_argument("--seconds", type=float, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    sys.path.insert(0, str(args.build / "python"))
    import halvo

    tool = str(args.build / "tools" / "halvo")
    cores = len(os.sched_getaffinity(0))
    print(f"host         {host()}; variant {halvo.variant()}")
    print(f"model        {args.model}")

    single, multi, pythreads = [], [], []
    best = {"t1": 0, "tn": 0, "p1": 0, "pn": 0, "pt": 0}
    with halvo.Model(args.model) as model:
        for r in range(args.rounds):
            t1, tn = tool_rates(tool, args.model, args.seconds, cores)
            p1 = digests_rate(model, args.seconds, 1)
            pn = digests_rate(model, args.seconds, cores)
            pt = digests_rate(model, args.seconds, 1, python_threads=cores)
            for key, rate in (("t1", t1), ("tn", tn), ("p1", p1), ("pn", pn), ("pt", pt)):
                best[key] = max(best[key], rate)
            single.append(p1 / t1)
            multi.append(pn / tn)
            pythreads.append(pt / tn)
            print(
                f"round {r + 1:<6} tool batched {t1:9.0f} /s on 1 thread, {tn:9.0f} /s on"
                f" {cores};"
                f"  digests() {p1:9.0f} /s, threads={cores}: {pn:9.0f} /s,"
                f" {cores} Python threads: {pt:9.0f} /s"
            )
    print(
        f"digests      over the tool's batched rate: median of the {args.rounds} rounds' ratios,"
        " and best rate over best rate"
    )
    for name, ratios, ours, theirs in (
        ("1 thread", single, "p1", "t1"),
        (f"threads={cores}", multi, "pn", "tn"),
        (f"{cores} Python threads", pythreads, "pt", "tn"),
    ):
        print(
            f"               {name:<20} {statistics.median(ratios):.3f}"
            f"   {best[ours] / best[theirs]:.3f}"
        )

    program = str(args.build / "python" / "eval_call_bench")
    with tempfile.TemporaryDirectory() as tmp:
        tiny = os.path.join(tmp, "tiny.hlvo")
        halvo.generate(tiny, 1, 64, 1)
        print("per call     Model.digest against halvo_eval in C, best of 5 rounds:")
        cases = (("smallest model", tiny, 200000), ("this model", args.model, 3000))
        for name, path, calls in cases:
            c = c_call_ns(program, path, calls)
            with halvo.Model(path) as model:
                p = python_call_ns(model, calls)
            print(
                f"               {name:<15} C {c:9.1f} ns, Python {p:9.1f} ns:"
                f" {p - c:6.1f} ns more, {p / c:.3f}x"
            )


if __name__ == "__main__":
    main()
