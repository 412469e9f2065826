"""Model.search and Model.verify_many against `halvo search` and
`halvo verify --batch` on one thread and on every core, in turns, in one run.

    /usr/bin/python3 python/bench/search_verify_bench.py --tool build/release/tools/halvo \\
        --package build/release/python [--package OTHER/python ...] [MODEL]

Each --package is a build's python/ directory; with two, an older build and a
newer one, both are measured in the same rounds. Every Python figure is the
time of the call alone, in a process of its own that has already opened the
model and made a small call of the same kind; every tool figure is a whole run of the
program (its own start-up, a few milliseconds, included). The children get
an environment built here (PATH, HOME, PYTHONPATH and nothing else), so
that no allocator or Dask setting of the caller reaches them. Each round
runs the tool and every package once for each case, and each ratio is
taken within a round.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_env import clean_env, host

SEED = bytes(range(32))


def child(args) -> None:
    """Times one call and prints its seconds."""
    import numpy as np

    import halvo

    with halvo.Model(args.model) as model:
        if args.case == "search":
            def call(n):
                return model.search(SEED, 256, 0, n, threads=args.threads)
        else:
            data = np.load(args.triples)
            seeds, nonces, digests = data["seeds"], data["nonces"], data["digests"]

            def call(n):
                return model.verify_many(seeds[:n], nonces[:n], digests[:n], threads=args.threads)
        call(min(args.count, 4096))
        began = time.perf_counter()
        result = call(args.count)
        seconds = time.perf_counter() - began
        if args.case == "verify":
            assert result.all()
    print(seconds)


def python_seconds(package, model, case, count, threads, triples) -> float:
    out = subprocess.run(
        [sys.executable, __file__, str(model), "--child", case, "--count", str(count),
         "--threads", str(threads), "--triples", str(triples)],
        env=clean_env(package), check=True, capture_output=True, text=True).stdout
    return float(out)


def tool_seconds(tool, model, case, count, threads, lines) -> float:
    if case == "search":
        argv = [tool, "search", str(model), "--seed", SEED.hex(), "--zero-bits", "256", "--count",
                str(count), "--threads", str(threads), "--json"]
    else:
        argv = [tool, "verify", str(model), "--batch", str(lines), "--threads", str(threads)]
    began = time.perf_counter()
    done = subprocess.run(argv, env=clean_env(), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - began
    if done.returncode != (1 if case == "search" else 0):
        raise SystemExit(f"{' '.join(argv)}: exit status {done.returncode}")
    return seconds


def write_triples(package, model, count, directory) -> tuple:
    """count triples of one seed and consecutive nonces, as the tool's input
    and as arrays for verify_many."""
    code = f"""
import numpy as np, halvo
m = halvo.Model({str(model)!r})
n = {count}
seeds = np.tile(np.frombuffer(bytes(range(32)), np.uint8), (n, 1))
nonces = np.arange(n, dtype=np.uint32) + 11
digests = m.digests(bytes(range(32)), 11, n, threads=None)
np.savez({str(directory / 'triples.npz')!r}, seeds=seeds, nonces=nonces, digests=digests)
seed = bytes(range(32)).hex()
with open({str(directory / 'lines.txt')!r}, 'w') as f:
    for x, d in zip(nonces, digests):
        f.write(f"{{seed}} {{x}} {{bytes(d).hex()}}\\n")
"""
    subprocess.run([sys.executable, "-c", code], env=clean_env(package), check=True)
    return directory / "triples.npz", directory / "lines.txt"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model", nargs="?", default="models/default.hlvo")
    parser.add_argument("--tool")
    parser.add_argument("--package", action="append", type=Path)
    parser.add_argument("--seconds", type=float, default=3, help="length of each measurement")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--child", choices=("search", "verify"))
    parser.add_argument("--count", type=int)
    parser.add_argument("--threads", type=int)
    parser.add_argument("--triples")
    args = parser.parse_args()
    if args.child:
        args.case = args.child
        return child(args)
    if not args.tool or not args.package:
        parser.error("--tool and --package are required")

    cores = len(os.sched_getaffinity(0))
    print(f"host: {host()}; model {args.model}")
    print("environment of every child: " + json.dumps(clean_env("PACKAGE")))
    with tempfile.TemporaryDirectory() as tmp:
        # Sized from a first run of the tool: about --seconds for each case.
        rates = {}
        for case in ("search", "verify"):
            for threads in (1, cores):
                probe = 2000 * threads
                if case == "verify":
                    triples, lines = write_triples(args.package[0], args.model, probe, Path(tmp))
                s = tool_seconds(args.tool, args.model, case, probe, threads, lines if
                                 case == "verify" else None)
                rates[case, threads] = probe / s
        print("sizes: " + ", ".join(f"{c} {t} thread{'s' if t > 1 else ''} "
                                    f"{int(r * args.seconds):,}" for (c, t), r in rates.items()))
        for case in ("search", "verify"):
            for threads in (1, cores):
                count = int(rates[case, threads] * args.seconds)
                lines = triples = None
                if case == "verify":
                    directory = Path(tmp) / f"{case}{threads}"
                    directory.mkdir()
                    triples, lines = write_triples(args.package[0], args.model, count, directory)
                name = ("Model.search" if case == "search" else "Model.verify_many")
                tool_name = "halvo search" if case == "search" else "halvo verify --batch"
                print(f"\n{name} against {tool_name}, {threads} thread{'s' if threads > 1 else ''},"
                      f" {count:,} digests a run")
                ratios = [[] for _ in args.package]
                for r in range(args.rounds):
                    t = tool_seconds(args.tool, args.model, case, count, threads, lines)
                    line = [f"  round {r + 1}: tool {count / t:,.0f}/s"]
                    for i, package in enumerate(args.package):
                        p = python_seconds(package, args.model, case, count, threads, triples)
                        ratios[i].append(t / p)
                        line.append(f"{package}: {count / p:,.0f}/s ({t / p:.3f})")
                    print("; ".join(line))
                for i, package in enumerate(args.package):
                    print(f"  {package}: median of the rounds' ratios {statistics.median(ratios[i]):.3f}"
                          f" (min {min(ratios[i]):.3f}, max {max(ratios[i]):.3f})")


if __name__ == "__main__":
    main()
