"""halvo.distributed.search and .verify on LocalClusters of 1, 2 and 4 worker
processes sharing the same number of cores, against `halvo search` and
`halvo verify --batch` on as many threads, in turns, in one run.

    /usr/bin/python3 python/bench/distributed_bench.py --tool build/release/tools/halvo \\
        --package build/release/python [--package OTHER/python ...]

Each --package is a build's python/ directory (the module and
halvo.distributed); with two, an older build and a newer one, both are
measured in the same rounds. The models are written to --dir (/tmp by
default) when missing: the default one (4 layers, dim 256, hidden 1024),
which stays in cache, and one of 200 MiB (8, 1024, 4096), which does not.

The tool runs in an environment built here (PATH and HOME alone), never
the one of a process that holds a cluster: the nanny sets its
pre-spawn-environ (MALLOC_TRIM_THRESHOLD_ among them) in its own process
before it starts a worker, and every later child inherits it. The clusters
live in processes of their own, one a package and worker environment: with
--worker-env dask the workers get what Dask gives them; with no-trim, the
same less MALLOC_TRIM_THRESHOLD_, which shows what that setting costs. The
bench prints both environments. The tool and each cluster take turns on the
same work, and each ratio is of one such pair.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

from bench_env import clean_env, host

SEED = bytes(range(32))
MODELS = {"default": (4, 256, 1024), "dram": (8, 1024, 4096)}
SPLITS = (1, 2, 4)
# The variables of a worker's environment that can change its speed.
SHOWN = re.compile(r"MALLOC_|OMP_|MKL_|OPENBLAS_|DASK_|PYTHON|LD_|GLIBC_TUNABLES")
# Distinct triples of the verify input, repeated up to its length.
DISTINCT = 1 << 16


# The cluster side: a process that holds the clusters and answers requests,
# one JSON object a line each way.

def serve(worker_env: str, cores: int) -> None:
    import logging

    import dask
    import numpy as np
    from distributed import Client, LocalCluster

    import halvo
    import halvo.distributed
    from halvo.distributed._models import Expected
    from halvo.distributed._search import run_search

    if worker_env == "no-trim":
        key = "distributed.nanny.pre-spawn-environ"
        dask.config.set({key: {k: v for k, v in dask.config.get(key).items()
                               if k != "MALLOC_TRIM_THRESHOLD_"}})
    clients = {}
    for w in SPLITS:
        cluster = LocalCluster(n_workers=w, threads_per_worker=cores // w, processes=True,
                               host="127.0.0.1", dashboard_address=":0",
                               silence_logs=logging.ERROR)
        clients[w] = Client(cluster)
    envs = clients[1].run(lambda: {k: v for k, v in sorted(os.environ.items()) if SHOWN.match(k)})
    reply({"worker_env": next(iter(envs.values()))})
    triples = {}
    for request in sys.stdin:
        r = json.loads(request)
        client = clients.get(r.get("split"))
        if r["op"] == "prepare":
            # The verify input of a model, and a first run on every cluster,
            # so that each worker has opened the model.
            expected = Expected.of(r["model"])
            with halvo.Model(r["model"]) as m:
                digests = m.digests(SEED, 0, DISTINCT, threads=None)
            reps = -(-r["count"] // DISTINCT)
            n = r["count"]
            triples[r["model"]] = (np.tile(np.frombuffer(SEED, np.uint8), (n, 1)),
                                   np.tile(np.arange(DISTINCT, dtype=np.uint32), reps)[:n],
                                   np.tile(digests, (reps, 1))[:n])
            if r.get("lines"):
                with open(r["lines"], "w") as f:
                    line = [f"{SEED.hex()} {i} {bytes(d).hex()}\n" for i, d in enumerate(digests)]
                    for start in range(0, n, DISTINCT):
                        f.writelines(line[:min(DISTINCT, n - start)])
            for c in clients.values():
                run_search(c, expected, SEED, 256, 0, 64 * cores, None, progress=False)
                halvo.distributed.verify(c, r["model"], tuple(a[:64 * cores] for a in
                                                              triples[r["model"]]))
            reply({})
        elif r["op"] == "search":
            expected = Expected.of(r["model"])
            began = time.monotonic()
            found = run_search(client, expected, SEED, 256, 0, r["count"], None, progress=False)
            seconds = time.monotonic() - began
            assert found.nonce is None and found.tried == r["count"], found
            reply({"seconds": seconds})
        elif r["op"] == "overhead":
            # Many small tasks: how many a second the client and the cluster
            # hand out, beyond their digests.
            expected = Expected.of(r["model"])
            chunk, tasks = 256, 40 * cores
            began = time.monotonic()
            run_search(client, expected, SEED, 256, 0, chunk * tasks, chunk, progress=False)
            reply({"seconds": time.monotonic() - began, "tasks": tasks, "chunk": chunk})
        elif r["op"] == "verify":
            began = time.monotonic()
            ok = halvo.distributed.verify(client, r["model"], triples[r["model"]])
            seconds = time.monotonic() - began
            assert ok.all() and len(ok) == len(triples[r["model"]][1])
            reply({"seconds": seconds})
    for c in clients.values():
        cluster = c.cluster
        c.close()
        cluster.close()


def reply(obj) -> None:
    print(json.dumps(obj), flush=True)


class Server:
    def __init__(self, package: Path, worker_env: str, cores: int) -> None:
        self.name = f"{package} ({worker_env})"
        self.p = subprocess.Popen(
            [sys.executable, __file__, "--serve", worker_env, "--cores", str(cores)],
            env=clean_env(package), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.worker_env = self.read()["worker_env"]

    def read(self) -> dict:
        line = self.p.stdout.readline()
        if not line:
            raise SystemExit(f"{self.name}: the cluster process ended")
        return json.loads(line)

    def ask(self, **request) -> dict:
        self.p.stdin.write(json.dumps(request) + "\n")
        self.p.stdin.flush()
        return self.read()

    def close(self) -> None:
        self.p.stdin.close()
        self.p.wait(timeout=120)


# The tool's side.

def tool_seconds(tool: str, case: str, model: Path, threads: int, count: int, lines) -> float:
    """halvo search over a range without a hit, its own seconds of search;
    or halvo verify --batch over the input file, the whole run."""
    if case == "search":
        argv = [tool, "search", str(model), "--seed", SEED.hex(), "--zero-bits", "256",
                "--count", str(count), "--threads", str(threads), "--json"]
        done = subprocess.run(argv, env=clean_env(), capture_output=True, text=True)
        if done.returncode != 1:
            raise SystemExit(f"{' '.join(argv)}: exit status {done.returncode}: {done.stderr}")
        return json.loads(done.stdout)["seconds"]
    argv = [tool, "verify", str(model), "--batch", str(lines), "--threads", str(threads)]
    began = time.monotonic()
    done = subprocess.run(argv, env=clean_env(), stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(argv)}: exit status {done.returncode}: {done.stderr}")
    return time.monotonic() - began


def model_file(tool: str, directory: Path, name: str) -> Path:
    layers, dim, hidden = MODELS[name]
    path = directory / f"halvo-bench-{name}.hlvo"
    if not path.exists() or path.stat().st_size != 24 + 6 * layers * dim * hidden:
        subprocess.run([tool, "gen", str(path), "--layers", str(layers), "--dim", str(dim),
                        "--hidden", str(hidden), "--force"], env=clean_env(), check=True,
                       stdout=subprocess.DEVNULL)
    return path


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", help="the halvo program")
    parser.add_argument("--package", action="append", type=Path,
                        help="a build's python/ directory; may be given again")
    parser.add_argument("--cores", type=int, default=len(os.sched_getaffinity(0)) // 4 * 4,
                        help="threads of every configuration, a multiple of 4 (default: the "
                        "most of this process's cores that is one)")
    parser.add_argument("--seconds", type=float, default=10, help="length of each measurement")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", type=Path, default=Path("/tmp"))
    parser.add_argument("--models", default="default,dram")
    parser.add_argument("--cases", default="search,verify")
    parser.add_argument("--worker-env", default="dask,no-trim")
    parser.add_argument("--serve", choices=("dask", "no-trim"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    cores = args.cores
    if cores < 4 or cores % 4:
        parser.error(f"--cores must be a multiple of 4, not {cores}")
    if args.serve:
        return serve(args.serve, cores)
    if not args.tool or not args.package:
        parser.error("--tool and --package are required")
    cases = args.cases.split(",")

    print(f"host: {host()}; every configuration on {cores} threads, "
          f"as workers x threads {', '.join(f'{w}x{cores // w}' for w in SPLITS)}")
    print(f"the tool's environment: {json.dumps(clean_env())}")
    servers = []
    try:
        for package in args.package:
            for worker_env in args.worker_env.split(","):
                servers.append(Server(package, worker_env, cores))
                print(f"a worker's environment, {servers[-1].name}: "
                      f"{json.dumps(servers[-1].worker_env)}")
        for name in args.models.split(","):
            path = model_file(args.tool, args.dir, name)
            layers, dim, hidden = MODELS[name]
            lines = args.dir / f"halvo-bench-{name}.lines"
            # Sized from a first run of the tool: about --seconds a case.
            work = layers * dim * hidden
            count = max(256 * cores, 4000 * cores * 4 * 256 * 1024 // work)
            counts = {"search": int(count / tool_seconds(args.tool, "search", path, cores, count,
                                                         None) * args.seconds)}
            if "verify" in cases:
                servers[0].ask(op="prepare", model=str(path), count=DISTINCT, lines=str(lines))
                rate = DISTINCT / tool_seconds(args.tool, "verify", path, cores, 0, lines)
                counts["verify"] = max(DISTINCT, int(rate * args.seconds))
            for i, s in enumerate(servers):
                s.ask(op="prepare", model=str(path), count=counts.get("verify", DISTINCT),
                      lines=str(lines) if i == 0 else None)
            print(f"\nmodel {name}: {layers} layers, dim {dim}, hidden {hidden}; "
                  + ", ".join(f"{c} {n:,} digests a run" for c, n in counts.items() if c in cases))
            for case in cases:
                n = counts[case]
                tool_name = "halvo search" if case == "search" else "halvo verify --batch"
                ratios = {(s.name, w): [] for s in servers for w in SPLITS}
                for round_ in range(1, args.rounds + 1):
                    for s in servers:
                        shown = []
                        for w in SPLITS:
                            t = tool_seconds(args.tool, case, path, cores, n, lines)
                            c = s.ask(op=case, model=str(path), split=w, count=n)["seconds"]
                            ratios[s.name, w].append(t / c)
                            shown.append(f"{w}x{cores // w} {n / c:,.0f}/s against {n / t:,.0f}/s"
                                         f" ({t / c:.3f})")
                        print(f"  {case} round {round_}, {s.name}: " + "; ".join(shown))
                    if case == "search" and name == "default":
                        for s in servers:
                            o = s.ask(op="overhead", model=str(path), split=1)
                            t = tool_seconds(args.tool, case, path, cores, n, lines)
                            spent = o["seconds"] - o["chunk"] * o["tasks"] * t / n
                            print(f"    {s.name}: {o['tasks'] / spent:,.0f} tasks a second handed "
                                  f"out beyond their digests (1x{cores}, tasks of "
                                  f"{o['chunk']} nonces)")
                print(f"  {case}: cluster / {tool_name}, median of the rounds:")
                for s in servers:
                    print(f"    {s.name}: " + ", ".join(
                        f"{w}x{cores // w} {statistics.median(ratios[s.name, w]):.3f}"
                        for w in SPLITS))
    finally:
        for s in servers:
            s.close()


if __name__ == "__main__":
    main()
