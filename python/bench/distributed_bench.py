"""Digests per second of halvo.distributed.search on LocalClusters of 1, 2
and 4 worker processes sharing the same number of cores, against
`halvo search --threads` on as many threads, in one run; and what one task
costs the cluster, from which the default chunk is chosen.

    /usr/bin/python3 python/bench/distributed_bench.py --tool build/release/tools/halvo

PYTHONPATH must name the package (build/release/python). The models are
written to --dir (/tmp by default) when missing: the default one (4 layers,
dim 256, hidden 1024), which stays in cache, and one of 200 MB (8, 1024,
4096), which does not. Every measurement is repeated --rounds times, the
configurations taking turns, and each ratio is of figures of the same round.
"""

import argparse
import logging
import os
import re
import signal
import statistics
import subprocess
import time
from pathlib import Path

import halvo
from distributed import Client, LocalCluster
from halvo.distributed import _sizes
from halvo.distributed._models import Expected
from halvo.distributed._search import run_search

SEED = bytes(range(32))
MODELS = {"default": (4, 256, 1024), "dram": (8, 1024, 4096)}
SPLITS = (1, 2, 4)


def host() -> str:
    for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
        if line.startswith("Model name:"):
            return line.split(":", 1)[1].strip()
    return "unknown processor"


def model_file(directory: Path, name: str) -> Path:
    layers, dim, hidden = MODELS[name]
    path = directory / f"halvo-bench-{name}.hlvo"
    try:
        with halvo.Model(path) as m:
            if (m.layers, m.dim, m.hidden) == (layers, dim, hidden):
                return path
    except halvo.ModelError:
        pass
    halvo.generate(path, layers, dim, hidden, 0, force=True)
    return path


def tool_rate(tool: str, path: Path, threads: int, seconds: float) -> float:
    """halvo search over a range without a hit, stopped by SIGINT; its count
    over the time it searched, its start-up (a search that ends at once)
    taken off."""
    start = time.monotonic()
    subprocess.run([tool, "search", str(path), "--seed", SEED.hex(), "--zero-bits", "0"],
                   capture_output=True, check=True)
    startup = time.monotonic() - start
    start = time.monotonic()
    p = subprocess.Popen([tool, "search", str(path), "--seed", SEED.hex(), "--zero-bits", "256",
                          "--threads", str(threads)], stderr=subprocess.PIPE, text=True)
    time.sleep(seconds)
    p.send_signal(signal.SIGINT)
    stopped = time.monotonic()
    err = p.communicate(timeout=60)[1]
    tried = int(re.search(r"interrupted after (\d+) digests", err).group(1))
    return tried / (stopped - start - startup)


def cluster_rate(client: Client, expected: Expected, count: int, chunk=None) -> tuple:
    started = time.monotonic()
    r = run_search(client, expected, SEED, 256, 0, count, chunk, progress=False)
    assert r.nonce is None and r.tried == count
    seconds = time.monotonic() - started
    return count / seconds, seconds


def task_overhead(client: Client, expected: Expected, rate: float, slots: int) -> float:
    """Thread-seconds a task costs beyond its digests: small chunks of the
    default model over many tasks, against the tool's rate on the same
    threads."""
    chunk = 256
    tasks = 40 * slots
    _, seconds = cluster_rate(client, expected, chunk * tasks, chunk)
    return max(0.0, (seconds - chunk * tasks / rate) * slots / tasks)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the halvo program")
    parser.add_argument("--cores", type=int, default=12, help="threads of every configuration")
    parser.add_argument("--seconds", type=float, default=20, help="length of each measurement")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--dir", type=Path, default=Path("/tmp"))
    parser.add_argument("--models", default="default,dram")
    args = parser.parse_args()
    cores = args.cores
    print(f"host: {host()}, {os.cpu_count()} cores; every configuration on {cores} threads")

    clusters = {}
    try:
        for w in SPLITS:
            cluster = LocalCluster(n_workers=w, threads_per_worker=cores // w, processes=True,
                                   host="127.0.0.1", dashboard_address=":0",
                                   silence_logs=logging.ERROR)
            clusters[w] = (cluster, Client(cluster))
        for name in args.models.split(","):
            path = model_file(args.dir, name)
            expected = Expected.of(path)
            chunk = _sizes.search_chunk(expected.layers, expected.dim, expected.hidden)
            print(f"\nmodel {name}: {expected.layers} layers, dim {expected.dim}, hidden "
                  f"{expected.hidden}; default chunk {chunk} nonces")
            for _, client in clusters.values():
                cluster_rate(client, expected, 32 * cores)
            ratios = {w: [] for w in SPLITS}
            for round_ in range(1, args.rounds + 1):
                tool = tool_rate(args.tool, path, cores, args.seconds)
                line = [f"round {round_}: halvo search --threads {cores}: {tool:,.0f}/s"]
                for w, (_, client) in clusters.items():
                    rate, _ = cluster_rate(client, expected, int(tool * args.seconds))
                    ratios[w].append(rate / tool)
                    line.append(f"{w}x{cores // w}: {rate:,.0f}/s ({rate / tool:.3f})")
                print("  " + "; ".join(line))
                if name == "default":
                    _, client = clusters[1]
                    o = task_overhead(client, expected, tool, cores)
                    print(f"  round {round_}: a task costs {o * 1000:.2f} ms of a thread; under "
                          f"1% from {100 * o * tool / cores:,.0f} nonces a task")
            print("  scaling efficiency (cluster / halvo search, median of rounds): " + ", ".join(
                f"{w} worker{'s' if w > 1 else ''} {statistics.median(ratios[w]):.3f}"
                for w in SPLITS))
    finally:
        for cluster, client in clusters.values():
            client.close()
            cluster.close()


if __name__ == "__main__":
    main()
