"""halvo.distributed between machines: a scheduler on a bridge and three
workers, each in a network namespace of its own behind a veth pair, as on
hosts of their own. One worker is cut off by nftables (every packet in and
out dropped, as a partition does) in the middle of a search, another in the
middle of a verify: the answers are those of the halvo program and Model,
the command says which worker left, and nothing is left running. Needs
root, ip and nft (scripts/install-deps test); skipped, with the reason,
where namespaces cannot be made. Whatever happens, the namespaces, the
bridge and every process started here go at the end."""

import json
import os
import subprocess
import sys
import shutil
import time
import uuid

import numpy as np
import pytest

import halvo
from processes import marked_processes, wait_until

distributed = pytest.importorskip("distributed")

SEED = bytes(range(32))
SEED_HEX = SEED.hex()
TIMEOUT = 180
WORKERS = 3
THREADS = 2
MARK = f"halvo-partition-test-{uuid.uuid4().hex}"
PROG = "python3 -m halvo.distributed"


def run(*args, check=True):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, check=check,
                          timeout=60)


def refusal():
    """Why namespaces with nftables cannot be made here, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for program in ("ip", "nft"):
        if shutil.which(program) is None:
            return f"no {program} program (scripts/install-deps test installs it)"
    probe = f"hvprobe{os.getpid() % 100000}"
    made = run("ip", "netns", "add", probe, check=False)
    if made.returncode != 0:
        return f"cannot make a network namespace: {made.stderr.strip()}"
    try:
        table = run("ip", "netns", "exec", probe, "nft", "add", "table", "inet", "probe",
                    check=False)
        if table.returncode != 0:
            return f"no nftables in a namespace: {table.stderr.strip()}"
    finally:
        run("ip", "netns", "del", probe, check=False)
    return None


class Network:
    """A bridge in this namespace and WORKERS namespaces on it."""

    def __init__(self):
        n = os.getpid()
        tag = f"{n % 10000:04d}"
        self.bridge = f"hvb{tag}"
        self.veths = [(f"hv{tag}a{i}", f"hv{tag}b{i}") for i in range(WORKERS)]
        self.namespaces = [f"hvn{tag}w{i}" for i in range(WORKERS)]
        self.subnet = f"10.{200 + n % 50}.{n // 50 % 250}"
        self.scheduler_ip = f"{self.subnet}.1"
        self.worker_ips = [f"{self.subnet}.{10 + i}" for i in range(WORKERS)]

    def up(self):
        run("ip", "link", "add", self.bridge, "type", "bridge")
        run("ip", "addr", "add", f"{self.scheduler_ip}/24", "dev", self.bridge)
        run("ip", "link", "set", self.bridge, "up")
        for ns, (outer, inner), address in zip(self.namespaces, self.veths, self.worker_ips):
            run("ip", "netns", "add", ns)
            run("ip", "link", "add", outer, "type", "veth", "peer", "name", inner)
            run("ip", "link", "set", inner, "netns", ns)
            run("ip", "link", "set", outer, "master", self.bridge, "up")
            run("ip", "netns", "exec", ns, "ip", "addr", "add", f"{address}/24", "dev", inner)
            run("ip", "netns", "exec", ns, "ip", "link", "set", inner, "up")
            run("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")

    def cut(self, i):
        """Every packet into and out of namespace i dropped."""
        rules = ("table inet halvo_partition {\n"
                 " chain in { type filter hook input priority 0; policy drop; }\n"
                 " chain out { type filter hook output priority 0; policy drop; }\n}\n")
        subprocess.run(["ip", "netns", "exec", self.namespaces[i], "nft", "-f", "-"],
                       input=rules, text=True, check=True, timeout=60)

    def down(self):
        for ns in self.namespaces:
            pids = run("ip", "netns", "pids", ns, check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), 9)
                except (OSError, ValueError):
                    pass
            run("ip", "netns", "del", ns, check=False)
        for outer, _ in self.veths:
            run("ip", "link", "del", outer, check=False)
        run("ip", "link", "del", self.bridge, check=False)

    def left(self):
        """What of the network is still there."""
        names = run("ip", "netns", "list", check=False).stdout
        links = run("ip", "-o", "link", "show", check=False).stdout
        return [x for x in self.namespaces if x in names] + \
            [x for x in [self.bridge] + [o for o, _ in self.veths] if f" {x}" in links]


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """(network, scheduler address, {worker address: namespace index}); a
    worker silent for 5 s is removed by the scheduler."""
    reason = refusal()
    if reason is not None:
        pytest.skip(reason)
    net = Network()
    env = dict(os.environ, HALVO_PARTITION_TEST=MARK,
               DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL="5s",
               DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="5s")
    processes = []
    try:
        net.up()
        info = tmp_path_factory.mktemp("scheduler") / "scheduler.json"
        processes.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", net.scheduler_ip,
             "--port", "0", "--no-dashboard", "--scheduler-file", str(info)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        assert wait_until(info.exists, 60), "the scheduler did not start"
        assert wait_until(lambda: "address" in info.read_text(), 60)
        address = json.loads(info.read_text())["address"]
        for ns, ip in zip(net.namespaces, net.worker_ips):
            processes.append(subprocess.Popen(
                ["ip", "netns", "exec", ns, sys.executable, "-m", "distributed.cli.dask_worker",
                 address, "--host", ip, "--nthreads", str(THREADS), "--no-nanny",
                 "--no-dashboard", "--death-timeout", "60"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with distributed.Client(address, timeout="30s") as client:
            client.wait_for_workers(WORKERS, timeout=60)
            workers = {w: net.worker_ips.index(w.split("//")[1].split(":")[0])
                       for w in client.scheduler_info()["workers"]}
        yield net, address, workers
    finally:
        for p in processes:
            p.terminate()
        for p in processes:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        net.down()
        assert net.left() == []
        assert wait_until(lambda: not marked_processes(MARK), 30), marked_processes(MARK)


class Command:
    """The command line started with its output to files, so that it never
    waits for a reader while the test waits for it."""

    def __init__(self, directory, *args, stdin=None):
        self.out, self.err = directory / "stdout", directory / "stderr"
        env = dict(os.environ, HALVO_PARTITION_TEST=MARK)
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.p = subprocess.Popen([sys.executable, "-m", "halvo.distributed",
                                       *map(str, args)], env=env, stdin=stdin, stdout=out,
                                      stderr=err)

    def poll(self):
        return self.p.poll()

    def finish(self):
        """Exit status, stdout and stderr once it has ended."""
        try:
            status = self.p.wait(TIMEOUT)
        finally:
            self.p.kill()
            self.p.wait()
        return status, self.out.read_text(), self.err.read_text()


def cut_while_busy(net, address, workers, victim_index, p):
    """Cuts off the worker of namespace victim_index once it runs a task
    of the command p; the worker's address."""
    with distributed.Client(address, timeout="30s") as client:
        victim = next(w for w, i in workers.items() if i == victim_index)
        busy = wait_until(lambda: client.processing().get(victim) or p.poll() is not None,
                          TIMEOUT)
        assert busy and p.poll() is None, "the run ended before the worker was cut off"
        net.cut(victim_index)
    return victim


def nothing_running(address):
    with distributed.Client(address, timeout="30s") as client:
        def ours(dask_scheduler):
            return [str(k) for k in dask_scheduler.tasks if str(k).startswith("halvo-")]

        return wait_until(lambda: not client.run_on_scheduler(ours) and
                          not any(client.processing().values()), 60)


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    path = tmp_path_factory.mktemp("partition") / "m.hlvo"
    halvo.generate(path, 2, 64, 32, 1)
    return path


def test_worker_cut_off_mid_search(cluster, model, tmp_path):
    net, address, workers = cluster
    zero_bits = 22
    with halvo.Model(model) as m:
        answer = m.search(SEED, zero_bits, threads=4)
        started = time.monotonic()
        m.search(SEED, 64, 0, 1 << 18, threads=1)
        rate = (1 << 18) / (time.monotonic() - started)
        line = f"{answer} {m.digest(SEED, answer).hex()}\n"
    # About six seconds of the cluster's threads before the answer.
    start = max(0, answer - int(6 * WORKERS * THREADS * rate))
    p = Command(tmp_path, "search", "--scheduler", address, model, "--seed", SEED_HEX,
                "--zero-bits", zero_bits, "--start", start, "--chunk",
                max(32, (answer - start) // 60))
    try:
        victim = cut_while_busy(net, address, workers, 0, p)
    finally:
        status, out, err = p.finish()
    assert (status, out) == (0, line), err
    assert f"{PROG} search: worker {victim} left the cluster; its tasks go to the others" in err
    assert nothing_running(address)


def test_worker_cut_off_mid_verify(cluster, model, tmp_path):
    net, address, workers = cluster
    # The lines come through a pipe in two halves, the second only once the
    # cut worker has been seen leaving, so that the run is still going when
    # the worker is cut off and when the cluster loses it, however fast the
    # first half is verified.
    n = 120_000
    with halvo.Model(model) as m:
        digests = m.digests(SEED, 0, n)
    nonces = np.arange(n)
    bad = np.arange(n) % 7 == 3
    digests[bad, 0] ^= 1
    lines = [f"{SEED_HEX} {x} {bytes(d).hex()}\n".encode() for x, d in zip(nonces, digests)]
    expected = "".join(f"{i + 1} {'MISMATCH' if b else 'OK'}\n" for i, b in enumerate(bad))
    p = Command(tmp_path, "verify", "--scheduler", address, model, "--batch", "-", "--part",
                1000, stdin=subprocess.PIPE)
    left = f"{PROG} verify: worker "
    try:
        p.p.stdin.write(b"".join(lines[:n // 2]))
        p.p.stdin.flush()
        assert wait_until(lambda: p.out.read_text().count("\n") > 0 or p.poll() is not None,
                          TIMEOUT)
        assert p.poll() is None, p.err.read_text()
        victim = next(w for w, i in workers.items() if i == 1)
        net.cut(1)
        wait_until(lambda: left + victim in p.err.read_text() or p.poll() is not None, TIMEOUT)
        p.p.stdin.write(b"".join(lines[n // 2:]))
    finally:
        p.p.stdin.close()
        status, out, err = p.finish()
    assert status == 1, err
    assert out == expected
    assert f"{left}{victim} left the cluster; its tasks go to the others" in err
    assert nothing_running(address)
