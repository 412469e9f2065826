"""One share through each of the checking calls, side by side in one run:
Model.verify, verify_many and check_shares with one share, and a
Verifier's lone share; then closed-loop clients on a Verifier (Python
threads, and asyncio tasks) against verify_many on batches of 1000 at
equal threads.

    /usr/bin/python3 python/bench/shares_bench.py --package build/release/python [MODEL]

Without MODEL, a model of the default shape (4 layers, dim 256, hidden
1024) is written to a temporary file. The calls take turns within each
round, and every ratio is taken within a round; the figure printed is the
median over the rounds.
"""

import argparse
import asyncio
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_env import host

SEED = bytes(range(32))


def per_call(call, seconds: float) -> float:
    """The mean seconds of call() over about `seconds` of calls."""
    call()
    calls, began = 0, time.perf_counter()
    while True:
        for _ in range(50):
            call()
        calls += 50
        spent = time.perf_counter() - began
        if spent >= seconds:
            return spent / calls


def closed_loop(verifier, shares, clients: int, seconds: float) -> float:
    """Shares a second through the verifier from `clients` threads, each
    sending its next share once the last is answered."""
    done = [0] * clients
    stop = threading.Event()

    def client(c):
        i = c
        while not stop.is_set():
            seed, nonce, digest = shares[i % len(shares)]
            assert verifier.submit(seed, nonce, digest).result(60)
            done[c] += 1
            i += clients

    threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
    began = time.perf_counter()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join(60)
    return sum(done) / (time.perf_counter() - began)


def closed_loop_async(verifier, shares, clients: int, seconds: float) -> float:
    """The same from `clients` asyncio tasks of one event loop, as a pool's
    server has them."""

    async def run() -> float:
        done = [0] * clients
        end = time.perf_counter() + seconds

        async def client(c):
            i = c
            while time.perf_counter() < end:
                seed, nonce, digest = shares[i % len(shares)]
                assert await verifier.averify(seed, nonce, digest)
                done[c] += 1
                i += clients

        began = time.perf_counter()
        await asyncio.gather(*(client(c) for c in range(clients)))
        return sum(done) / (time.perf_counter() - began)

    return asyncio.run(run())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model", nargs="?", type=Path)
    parser.add_argument("--package", type=Path, required=True, help="a build's python/ directory")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=0.3, help="per call and round")
    parser.add_argument("--threads", type=int, default=2, help="of the verifier and verify_many")
    parser.add_argument("--clients", type=int, default=20)
    args = parser.parse_args()
    sys.path.insert(0, str(args.package))
    import numpy as np

    import halvo

    with tempfile.TemporaryDirectory() as tmp:
        path = args.model
        if path is None:
            path = Path(tmp) / "default.hlvo"
            halvo.generate(path, 4, 256, 1024)
        with halvo.Model(path) as model:
            nonce = 1000
            digest = model.digest(SEED, nonce)
            many = model.digests(SEED, 0, 1000)
            shares = [(SEED, n, bytes(many[n])) for n in range(1000)]
            print(f"{host()}, {time.strftime('%Y-%m-%d')}; {model!r}")
            print(f"kernels: row {halvo.variant()}, batched {halvo.variant(True)}")
            with model.verifier(max_delay=0.0) as lone, \
                    model.verifier(max_delay=0.001, threads=args.threads) as shared:
                calls = {
                    "verify": lambda: model.verify(SEED, nonce, digest),
                    "verify_many(1)": lambda: model.verify_many(SEED, [nonce], [digest]),
                    "check_shares(1)": lambda: model.check_shares(SEED, [nonce], [digest], threads=1),
                    "verifier, lone share": lambda: lone.submit(SEED, nonce, digest).result(60),
                }
                times = {name: [] for name in calls}
                loops = f"verifier, {args.clients} threads"
                tasks = f"verifier, {args.clients} tasks"
                rates = {"verify_many(1000)": [], loops: [], tasks: []}
                for _ in range(args.rounds):
                    for name, call in calls.items():
                        times[name].append(per_call(call, args.seconds))
                    batch = per_call(
                        lambda: model.verify_many(SEED, np.arange(1000), many, threads=args.threads),
                        args.seconds)
                    rates["verify_many(1000)"].append(1000 / batch)
                    rates[loops].append(closed_loop(shared, shares, args.clients, 2 * args.seconds))
                    rates[tasks].append(
                        closed_loop_async(shared, shares, args.clients, 2 * args.seconds))
            print(f"one share ({args.rounds} rounds, median; ratio to verify within each round)")
            for name, t in times.items():
                ratio = statistics.median(a / b for a, b in zip(t, times["verify"]))
                print(f"  {name:22} {statistics.median(t) * 1e6:8.1f} us  {ratio:5.2f}x")
            print(f"shares/s at {args.threads} threads (ratio to verify_many(1000) within each round)")
            for name, r in rates.items():
                ratio = statistics.median(a / b for a, b in zip(r, rates["verify_many(1000)"]))
                print(f"  {name:22} {statistics.median(r):10.0f}  {ratio:5.2f}x")


if __name__ == "__main__":
    main()
