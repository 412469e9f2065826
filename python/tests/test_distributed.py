"""halvo.distributed on LocalClusters of worker processes on the loopback
interface: answers against the halvo program and Model, a worker killed
mid-search, workers whose file is another model or missing, Ctrl-C, the
command line; every run bounded in time, and no process left behind."""

import _thread
import concurrent.futures
import logging
import multiprocessing
import os
import signal
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import numpy as np
import pytest

import halvo
from processes import marked_processes, wait_until

distributed = pytest.importorskip("distributed")

import halvo.distributed as hd  # noqa: E402
from halvo.distributed import _models, _search, _sizes  # noqa: E402
from halvo.distributed._search import run_search  # noqa: E402
from halvo.distributed._verify import parts_of, verify_stream  # noqa: E402

SEED = bytes(range(32))
SEED_HEX = SEED.hex()
TIMEOUT = 120
# Marks the processes the command-line tests start, so that strays can be found.
MARK = f"halvo-distributed-test-{uuid.uuid4().hex}"


def start_cluster(workers, threads):
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=threads,
                                    processes=True, host="127.0.0.1", dashboard_address=":0",
                                    silence_logs=logging.CRITICAL)


@pytest.fixture(scope="module")
def client():
    """Three workers of two threads each; none left running afterwards."""
    with start_cluster(3, 2) as cluster, distributed.Client(cluster) as c:
        c.wait_for_workers(3, timeout=TIMEOUT)
        yield c
    assert wait_until(lambda: not multiprocessing.active_children()), \
        multiprocessing.active_children()
    assert wait_until(lambda: not marked_processes(MARK)), marked_processes(MARK)


def bounded(fn, *args, timeout=TIMEOUT, **kwargs):
    """fn(*args, **kwargs) on another thread, failing the test after timeout."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return pool.submit(fn, *args, **kwargs).result(timeout=timeout)


def expected_search(path, zero_bits, start=0, count=None):
    with halvo.Model(path) as model:
        return model.search(SEED, zero_bits, start, count, threads=4)


SEARCHES = [
    # zero_bits, start, count, chunk: many chunks, chunks of odd sizes, a hit
    # in the first chunk, a start inside a chunk's step, the last nonces
    (8, 0, 1 << 20, 64),
    (12, 0, 1 << 20, 100),
    (16, 0, 1 << 20, 4096),
    (16, 55450, 1 << 20, 32),
    (10, 3000, 1 << 20, 777),
    (0, 123, 10, 1),
    (6, (1 << 32) - 5000, 5000, 96),
    (16, 0, 1 << 20, None),
]


@pytest.mark.parametrize("zero_bits,start,count,chunk", SEARCHES)
def test_search_answers_as_model_search(client, models, zero_bits, start, count, chunk):
    got = bounded(hd.search, client, models["small"], SEED, zero_bits, start, count, chunk=chunk)
    assert got == expected_search(models["small"], zero_bits, start, count)


def test_search_answers_as_the_tool(client, models, tool):
    for path, zero_bits in ((models["small"], 16), (models["wide"], 9)):
        line = tool.run("search", path, "--seed", SEED_HEX, "--zero-bits", zero_bits)
        got = bounded(hd.search, client, path, SEED, zero_bits, chunk=256, threads=2)
        assert line.split()[0] == str(got)


def test_search_without_a_hit(client, models):
    path = models["small"]
    assert expected_search(path, 40, 1000, 50000) is None
    assert bounded(hd.search, client, path, SEED, 40, 1000, 50000, chunk=999) is None
    assert bounded(hd.search, client, path, SEED, 40, 1000, 0) is None


@pytest.fixture
def small_tasks(monkeypatch):
    """Default chunks and parts of about two thousand on the small model, so
    that a run has many, growing at its start and shrinking towards its end,
    whatever rate a worker would measure."""
    monkeypatch.setattr(_sizes, "measured_rate",
                        lambda client, expected, threads=1: 2000 / _sizes.TASK_SECONDS)


@pytest.mark.parametrize("zero_bits,start,count", [
    (16, 0, 1 << 20), (16, 55450, 1 << 20), (6, (1 << 32) - 5000, 5000), (40, 1000, 50007),
    (40, 3, 1)])
def test_default_chunks_cover_the_range(client, models, small_tasks, zero_bits, start, count):
    path = models["small"]
    expected = _models.Expected.of(path)
    found = bounded(run_search, client, expected, SEED, zero_bits, start, count)
    assert found.nonce == expected_search(path, zero_bits, start, count)
    if found.nonce is None:
        assert (found.tried, found.resume) == (count, start + count)


def interrupted_with_a_chunk_held(monkeypatch, held_begin):
    """_Run.take recording the chunks it takes, holding back the one that
    begins at held_begin and raising KeyboardInterrupt once only that one
    is left: chunks above it finished, at no moment timing decides."""
    taken, original = [], _search._Run.take

    def take(run, f):
        c = run.pending.get(f)
        if c is not None and c.begin == held_begin:
            run.held = f
        else:
            original(run, f)
            if c is not None:
                taken.append((c.begin, c.begin + c.count))
        others = [g for g in run.pending if g is not getattr(run, "held", None)]
        if not others and run.next_begin >= run.limit() and held_begin in {
                p.begin for p in run.pending.values()}:
            raise KeyboardInterrupt

    monkeypatch.setattr(_search._Run, "take", take)
    return taken


@pytest.mark.parametrize("zero_bits,max_results", [(64, 1), (7, 0)], ids=["no hit", "all hits"])
def test_interrupted_search_resumes_trying_each_nonce_once(client, models, monkeypatch,
                                                           zero_bits, max_results):
    """40 chunks of 64; the 6th is held back until every other has finished,
    then Ctrl-C: the resume point is its first nonce, the chunks above
    are carried as done, and the resumed search runs that chunk alone. The
    hits of both runs together are those of the whole range."""
    path, start, chunk = models["small"], 1000, 64
    expected = _models.Expected.of(path)
    held = start + 5 * chunk
    end = start + 40 * chunk
    taken = interrupted_with_a_chunk_held(monkeypatch, held)
    first = bounded(run_search, client, expected, SEED, zero_bits, start, end - start, chunk,
                    interruptible=True, max_results=max_results)
    assert first.interrupted
    assert first.hits == [h for h in first.hits if h[0] < held]
    hits_below = [h for h, _ in first.hits]
    with halvo.Model(path) as model:
        every = []
        n = start
        while (hit := model.search(SEED, zero_bits, n, end - n)) is not None:
            every.append(hit)
            n = hit + 1
    # The hits above the held chunk are not reported: each chunk above is
    # carried up to its first hit, which the resumed search finds again.
    first_hit = {b: min([h for h in every if b <= h < b + chunk] + [b + chunk])
                 for b in range(held + chunk, end, chunk)}
    carried = _search.merged((b, f - 1) for b, f in first_hit.items() if f > b)
    assert first.resume == held
    assert first.skip == carried
    monkeypatch.undo()
    resumed, original = [], _search._Run.take

    def take(run, f):
        c = run.pending.get(f)
        original(run, f)
        if c is not None:
            resumed.append((c.begin, c.begin + c.count))

    monkeypatch.setattr(_search._Run, "take", take)
    second = bounded(run_search, client, expected, SEED, zero_bits, first.resume,
                     end - first.resume, chunk, max_results=max_results, skip=first.skip)
    assert not second.interrupted
    done = sorted(taken + resumed)
    covered = [n for b, e in done for n in range(b, e)]
    if max_results == 1:
        assert hits_below == [] and second.hits == []
        assert covered == list(range(start, end))
        assert resumed == [(held, held + chunk)]
        assert first.tried + second.tried == end - start
    else:
        assert hits_below + [h for h, _ in second.hits] == every
        # Tried twice: from each chunk's first unreported hit to its end.
        redone = [n for b, f in first_hit.items() for n in range(f, b + chunk)]
        assert sorted(covered) == sorted(list(range(start, end)) + redone)


@pytest.mark.parametrize("n,size,slots", [(0, 100, 3), (1, 100, 3), (1000, 100, 3),
                                          (5000, 7, 2), (50000, 4000, 3), (123457, 5000, 4)])
def test_parts_grow_then_shrink_and_cover_the_input(n, size, slots):
    parts = list(parts_of((SEED, np.arange(n), np.zeros((n, 32), np.uint8)), size, slots))
    got = np.concatenate([p[1] for p in parts]) if parts else np.zeros(0, np.uint32)
    assert np.array_equal(got, np.arange(n))
    sizes = [len(p[1]) for p in parts]
    assert all(0 < k <= size for k in sizes)
    if n > 4 * size:
        assert sizes[-1] < size
        if size > _sizes.FIRST_PART:
            assert sizes[0] < size


def test_default_parts_keep_the_input_order(client, models, small_tasks):
    path = models["small"]
    n = 30000
    with halvo.Model(path) as model:
        digests = model.digests(SEED, 0, n)
    digests[::7, 3] ^= 1
    got = bounded(hd.verify, client, path, (SEED, np.arange(n), digests))
    assert np.array_equal(got, np.arange(n) % 7 != 0)


def test_each_worker_opens_the_model_once(client, models, tmp_path):
    path = tmp_path / "once.hlvo"
    path.write_bytes(models["small"].read_bytes())
    before = client.run(_models.opened)
    bounded(hd.search, client, path, SEED, 64, 0, 300 * 64, chunk=64)
    bounded(hd.verify, client, path, (SEED, np.arange(100), np.zeros((100, 32), np.uint8)),
            part=3)
    after = client.run(_models.opened)
    assert all(after[w] - before[w] <= 1 for w in after), (before, after)
    assert sum(after[w] - before[w] for w in after) >= 2


@pytest.mark.parametrize("arguments", [(1, 64, 32), (2, 64, 32, 2), (2, 128, 32, 1), None],
                         ids=["other-shape", "other-seed", "other-dim", "missing"])
def test_worker_with_another_file_at_the_path_fails(client, models, tmp_path, monkeypatch,
                                                    arguments):
    # The client and the first worker see models/small.hlvo as m.hlvo; the
    # other workers, in another directory, see another file or none.
    mine, theirs = tmp_path / "mine", tmp_path / "theirs"
    mine.mkdir()
    theirs.mkdir()
    (mine / "m.hlvo").write_bytes(models["small"].read_bytes())
    if arguments is not None:
        halvo.generate(theirs / "m.hlvo", *arguments)
    workers = sorted(client.scheduler_info()["workers"])
    home = client.run(os.getcwd)
    monkeypatch.chdir(mine)
    client.run(os.chdir, str(mine), workers=workers[:1])
    client.run(os.chdir, str(theirs), workers=workers[1:])
    try:
        # Both named, before any task runs.
        with pytest.raises(hd.WorkerCheckError) as e:
            bounded(hd.search, client, "m.hlvo", SEED, 64, 0, 1 << 16, chunk=256)
        assert sorted(e.value.failures) == workers[1:]
        assert e.value.worker.split()[0] == workers[1]
        assert e.value.path == "m.hlvo"
        text = str(e.value)
        assert text.startswith("2 of 3 workers cannot run the tasks:\n"
                               f"worker {e.value.worker}: m.hlvo: ")
        if arguments is None:
            assert "cannot open m.hlvo" in text
        else:
            with halvo.Model(mine / "m.hlvo") as m:
                assert f"the client opened one with fingerprint {m.fingerprint:016x}" in text
        with pytest.raises(hd.WorkerModelError):
            rows = np.zeros((64, 32), np.uint8)
            bounded(hd.verify, client, "m.hlvo", (SEED, np.arange(64), rows), part=4)
    finally:
        for worker, directory in home.items():
            client.run(os.chdir, directory, workers=[worker])


@pytest.fixture
def worker_without_halvo(client, tmp_path):
    """A worker of Debian's interpreter that cannot import halvo, joined to
    the client's scheduler; stopped, and gone from it, afterwards."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    env["HALVO_DISTRIBUTED_TEST"] = MARK
    before = set(client.scheduler_info()["workers"])
    argv = ["/usr/bin/python3", "-m", "distributed.cli.dask_worker", client.scheduler.address,
            "--nthreads", "1", "--no-nanny", "--host", "127.0.0.1", "--dashboard-address", ":0"]
    with subprocess.Popen(argv, cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL) as p:
        try:
            assert wait_until(lambda: set(client.scheduler_info()["workers"]) - before
                              or p.poll() is not None, TIMEOUT)
            joined = set(client.scheduler_info()["workers"]) - before
            assert len(joined) == 1, "the worker without halvo did not join"
            yield joined.pop()
        finally:
            p.terminate()
            try:
                p.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    assert wait_until(lambda: set(client.scheduler_info()["workers"]) == before, TIMEOUT)


def test_worker_without_the_package_is_named_before_any_task(client, models,
                                                              worker_without_halvo):
    before = processing_keys(client)
    with pytest.raises(hd.WorkerCheckError) as e:
        bounded(hd.search, client, models["small"], SEED, 64, 0, 1 << 16, chunk=256)
    assert set(e.value.failures) == {worker_without_halvo}
    python, reason = e.value.failures[worker_without_halvo]
    assert python.startswith("/usr/bin/python3 on ")
    assert reason == "cannot import halvo: No module named 'halvo'"
    assert str(e.value).startswith(f"worker {worker_without_halvo} (/usr/bin/python3 on ")
    assert "-m dask worker" in str(e.value)
    assert processing_keys(client) <= before
    with pytest.raises(hd.WorkerCheckError):
        bounded(hd.verify, client, models["small"], (SEED, [1], [bytes(32)]))
    for command, args in (("search", ["--seed", SEED_HEX, "--zero-bits", 8]),
                          ("verify", ["--batch", "-"])):
        status, out, err = run_cli(command, "--scheduler", client.scheduler.address,
                                   models["small"], *args, stdin=b"")
        assert (status, out) == (1, ""), err
        assert "Traceback" not in err and "ModuleNotFoundError" not in err
        assert (f"python3 -m halvo.distributed {command}: worker {worker_without_halvo} "
                f"(/usr/bin/python3 on ") in err, err
        assert "cannot import halvo: No module named 'halvo'" in err


def test_worker_with_another_version_is_named(client, models, monkeypatch):
    monkeypatch.setattr(halvo, "__version__", "0.0.0-not-this")
    with pytest.raises(hd.WorkerCheckError) as e:
        bounded(hd.search, client, models["small"], SEED, 64, 0, 1 << 16, chunk=256)
    assert set(e.value.failures) == set(client.scheduler_info()["workers"])
    assert all(reason.startswith(f"has halvo {halvo._halvo.__version__} (")
               and reason.endswith(", the client 0.0.0-not-this")
               for _, reason in e.value.failures.values())
    assert str(e.value).startswith("3 of 3 workers cannot run the tasks:\n")


def test_file_replaced_after_the_client_read_it(client, models, tmp_path):
    path = tmp_path / "replaced.hlvo"
    path.write_bytes(models["small"].read_bytes())
    expected = _models.Expected.of(path)
    halvo.generate(tmp_path / "other.hlvo", 2, 64, 32, 7)
    os.replace(tmp_path / "other.hlvo", path)
    with pytest.raises(hd.WorkerModelError, match="replaced.hlvo: this worker's file has"):
        bounded(run_search, client, expected, SEED, 64, 0, 4096, chunk=512)


def gather_failures(client):
    return [m for _, m in client.get_scheduler_logs(n=100000)
            if "Couldn't gather" in m or "promised key" in m]


def test_hits_that_cancel_chunks_leave_no_gather_failing(client, models):
    """A hit cancels the chunks above it, many of which have just finished:
    none may be cancelled while its result is being gathered, or the
    scheduler shuts down the worker that held it."""
    before = gather_failures(client), sorted(client.scheduler_info()["workers"])
    for round in range(5):
        for zero_bits in (4, 6, 8, 10):
            got = bounded(hd.search, client, models["small"], SEED, zero_bits, round * 1000,
                          chunk=32)
            assert got == expected_search(models["small"], zero_bits, round * 1000)
    assert (gather_failures(client), sorted(client.scheduler_info()["workers"])) == before


def test_file_changed_during_a_task_fails_it(models, tmp_path):
    """Another model of the same size written over the file while a task
    runs on it (here, in this process, by the task itself): the task's
    result is not returned, whatever the file's times show."""
    path = tmp_path / "m.hlvo"
    path.write_bytes(models["small"].read_bytes())
    halvo.generate(tmp_path / "other.hlvo", 2, 64, 32, 99)
    other = (tmp_path / "other.hlvo").read_bytes()
    expected = _models.Expected.of(path)

    def task(model):
        result = model.digest(SEED, 0)
        with open(path, "r+b") as f:
            f.write(other)
        return result

    with pytest.raises(hd.WorkerModelError, match="this worker's file has fingerprint"):
        _models.on_model(expected, task)


def test_file_settles_by_its_change_time(models, tmp_path, monkeypatch):
    """A file whose modification time was set back (as a copy that keeps
    the times does) but that changed just now is not settled: its
    fingerprint is taken again at the next task."""
    monkeypatch.setattr(_models, "_SETTLE_NS", 600_000_000_000)
    path = tmp_path / "m.hlvo"
    path.write_bytes(models["small"].read_bytes())
    day_ago = time.time_ns() - 86_400_000_000_000
    os.utime(path, ns=(day_ago, day_ago))
    expected = _models.Expected.of(path)
    _models.on_model(expected, lambda model: None)
    before = _models.checked()
    _models.on_model(expected, lambda model: None)
    assert _models.checked() > before


@pytest.fixture
def settling(client):
    """Workers that take a file for settled 0.2 s after its last change
    rather than 2 s, so that a test can wait for it."""
    client.run(setattr, _models, "_SETTLE_NS", 200_000_000)
    yield 0.3
    client.run(setattr, _models, "_SETTLE_NS", 2_000_000_000)


@pytest.mark.parametrize("settled", [True, False], ids=["settled", "just written"])
@pytest.mark.parametrize("call", ["verify", "search"])
def test_model_rewritten_in_place_under_the_workers(client, models, tmp_path, settling,
                                                    settled, call):
    """dd conv=notrunc of another model of the same shape over the file the
    workers keep open, during a run whose client fingerprinted the file
    before: a WorkerModelError, never the other model's answers; the file
    put back, the right answers again."""
    path = tmp_path / "m.hlvo"
    original = models["small"].read_bytes()
    path.write_bytes(original)
    halvo.generate(tmp_path / "other.hlvo", 2, 64, 32, 99)
    other = (tmp_path / "other.hlvo").read_bytes()
    assert len(other) == len(original) and other != original
    with halvo.Model(path) as model:
        digests = model.digests(SEED, 0, 300)
    answer = expected_search(path, 12)

    fingerprinted = _models.Expected.of(path)

    def run():
        if call == "verify":
            parts = parts_of((SEED, np.arange(300), digests), 10)
            return np.concatenate(bounded(list, verify_stream(client, fingerprinted, parts)))
        return bounded(run_search, client, fingerprinted, SEED, 12, chunk=64).nonce

    expected = np.ones(300, bool) if call == "verify" else answer
    if settled:
        time.sleep(settling)
    assert np.array_equal(run(), expected)
    with open(path, "r+b") as f:
        f.write(other)
    with pytest.raises(hd.WorkerModelError, match="this worker's file has fingerprint"):
        run()
    with open(path, "r+b") as f:
        f.write(original)
    assert np.array_equal(run(), expected)


def test_client_checks_the_reported_hit(client, models, tmp_path):
    """A worker whose open model is another one (a fault that the checks
    of the file cannot see) reports a nonce the client's model refutes."""
    path = tmp_path / "m.hlvo"
    path.write_bytes(models["small"].read_bytes())
    halvo.generate(tmp_path / "other.hlvo", 2, 64, 32, 99)
    expected = _models.Expected.of(path)
    wrong = expected_search(tmp_path / "other.hlvo", 12)
    assert wrong < expected_search(path, 12)

    def substitute(expected, other):
        entry = _models._current(expected)
        entry.model = halvo.Model(other)
        entry.settled = True

    client.run(substitute, expected, str(tmp_path / "other.hlvo"))
    with pytest.raises(hd.WorkerModelError, match=f"reported nonce {wrong}, whose digest"):
        bounded(hd.search, client, path, SEED, 12, chunk=64)


def test_worker_killed_mid_search_changes_nothing(models):
    # A range of about three seconds of the three workers, whatever this
    # build's speed, whose answer is its last nonce.
    path = models["small"]
    zero_bits = 22
    answer = expected_search(path, zero_bits)
    with halvo.Model(path) as model:
        started = time.monotonic()
        model.search(SEED, 64, 0, 1 << 18, threads=1)
        rate = (1 << 18) / (time.monotonic() - started)
    start = max(0, answer - int(9 * rate))
    with start_cluster(3, 1) as cluster, distributed.Client(cluster) as c:
        c.wait_for_workers(3, timeout=TIMEOUT)
        pids = c.run(os.getpid)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            running = pool.submit(hd.search, c, path, SEED, zero_bits, start,
                                  chunk=max(32, (answer - start) // 30))
            assert wait_until(lambda: any(c.processing().values()) or running.done())
            time.sleep(0.3)
            busy = [w for w, keys in c.processing().items() if keys]
            assert busy and not running.done(), "the search ended before a worker was killed"
            os.kill(pids[busy[0]], signal.SIGKILL)
            assert running.result(timeout=TIMEOUT) == answer
        assert pids[busy[0]] not in c.run(os.getpid).values()


def test_ctrl_c_cancels_the_search_on_the_cluster(client, models):
    timer = threading.Timer(1.0, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            # Seconds of work, so that a search that goes on ends by itself.
            hd.search(client, models["small"], SEED, 64, count=1 << 28, chunk=1 << 20)
    finally:
        timer.cancel()

    def searches(dask_scheduler):
        return [k for k, task in dask_scheduler.tasks.items()
                if str(k).startswith("halvo-search") and task.state in ("queued", "processing",
                                                                        "waiting", "no-worker")]

    assert wait_until(lambda: not client.run_on_scheduler(searches), 10)
    # Running chunks see the cancellation between slices and return.
    assert wait_until(lambda: not any(client.processing().values()), 10)


def test_verify_in_input_order(client, models):
    path = models["small"]
    n = 500
    rng = np.random.default_rng(5)
    seeds = rng.integers(0, 256, (n, 32), dtype=np.uint8)
    nonces = rng.integers(0, 1 << 32, n, dtype=np.uint64)
    with halvo.Model(path) as model:
        digests = np.array([np.frombuffer(model.digest(s, int(x)), np.uint8)
                            for s, x in zip(seeds, nonces)])
        one_seed = model.digests(SEED, 1000, n)
    truth = rng.random(n) < 0.7
    claimed = digests.copy()
    claimed[~truth, rng.integers(0, 32, (~truth).sum())] ^= 1
    assert np.array_equal(bounded(hd.verify, client, path, (seeds, nonces, claimed), part=37),
                          truth)
    triples = ((bytes(s), int(x), bytes(d)) for s, x, d in zip(seeds, nonces, claimed))
    assert np.array_equal(bounded(hd.verify, client, path, triples, part=50), truth)
    for three in (tuple, lambda t: tuple(map(list, t))):
        some = three((bytes(s), int(x), bytes(d)) for s, x, d in zip(seeds, nonces, claimed[:3]))
        assert np.array_equal(bounded(hd.verify, client, path, some, part=2), truth[:3])
    wrong = one_seed.copy()
    wrong[::3, 0] ^= 0x80
    one = (np.frombuffer(SEED, np.uint8), np.arange(1000, 1000 + n), wrong)
    got = bounded(hd.verify, client, path, one)
    assert np.array_equal(got, np.arange(n) % 3 != 0)
    assert bounded(hd.verify, client, path, []).shape == (0,)


D = bytes(32)
# (seeds, nonces, digests) given to Model.verify_many and to verify alike:
# the exception type and message of each refusal are the same.
ARGUMENTS = [
    ("iterable nonces", lambda d: (SEED, (n for n in [7, 8]), [d, d]), None),
    ("range nonces", lambda d: (SEED, range(7, 9), [d, d]), None),
    ("strided seed", lambda d: (memoryview(bytes(b for x in SEED for b in (x, 0)))[::2], [7], [d]),
     None),
    ("int8 seed", lambda d: (np.frombuffer(SEED, np.int8), [7], [d]), None),
    ("int8 digests", lambda d: (SEED, [7], np.frombuffer(d, np.int8).reshape(1, 32)), None),
    ("strided digests", lambda d: (SEED, [7], np.repeat(np.frombuffer(d, np.uint8), 2)
                                   .reshape(1, 64)[:, ::2]), None),
    ("seed list", lambda d: ([SEED, SEED], np.array([7, 8]), [d, d]), None),
    ("lists", lambda d: ([SEED, SEED, SEED], [7, 8, 9], [d, d, d]), None),
    ("tuples", lambda d: ((SEED, SEED, SEED), (7, 8, 9), (d, d, d)), None),
    ("lists of bytearrays", lambda d: ([bytearray(SEED)] * 3, [9, 7, 7], [bytearray(d)] * 3),
     None),
    ("bool nonce", lambda d: (SEED, [True], [d]), TypeError),
    ("bool array", lambda d: (SEED, np.array([True]), [d]), TypeError),
    ("float nonce", lambda d: (SEED, [7.0], [d]), TypeError),
    ("float array", lambda d: (SEED, np.array([7.0]), [d]), TypeError),
    ("str nonce", lambda d: (SEED, ["7"], [d]), TypeError),
    ("int nonces", lambda d: (SEED, 7, [d]), TypeError),
    ("nonce too large", lambda d: (SEED, [1 << 32], [d]), ValueError),
    ("negative array", lambda d: (SEED, np.array([-1]), [d]), ValueError),
    ("2-D nonces", lambda d: (SEED, np.array([[7]]), [d]), ValueError),
    ("320 bytes of digests", lambda d: (SEED, list(range(10)), d * 10), ValueError),
    ("int16 seed", lambda d: (np.zeros(16, np.int16), [7], [d]), TypeError),
    ("short seed", lambda d: (SEED[:31], [7], [d]), ValueError),
    ("short digest", lambda d: (SEED, [7], [d[:31]]), ValueError),
    ("float digests", lambda d: (SEED, [7], np.zeros((1, 32), np.float32)), TypeError),
    ("digests of 31", lambda d: (SEED, [7], np.zeros((1, 31), np.uint8)), ValueError),
]


@pytest.mark.parametrize("make,error", [a[1:] for a in ARGUMENTS], ids=[a[0] for a in ARGUMENTS])
def test_verify_takes_arguments_as_verify_many(client, models, make, error):
    path = models["small"]
    with halvo.Model(path) as model:
        d = model.digest(SEED, 7)
        if error is None:
            expected = model.verify_many(*make(d))
            got = bounded(hd.verify, client, path, make(d), part=1)
            assert got.tolist() == expected.tolist() and expected.any()
            return
        with pytest.raises(error) as by_model:
            model.verify_many(*make(d))
    with pytest.raises(error) as by_cluster:
        hd.verify(client, path, make(d))
    assert str(by_cluster.value) == str(by_model.value)


@pytest.mark.parametrize("call", [
    lambda c, p: hd.search(c, p, SEED, 8, threads=True),
    lambda c, p: hd.search(c, p, SEED, True),
    lambda c, p: hd.search(c, p, SEED, 8, start=False),
    lambda c, p: hd.search(c, p, SEED, 8, 10, (1 << 32) - 9),
    lambda c, p: hd.search(c, p, SEED, 8.0),
    lambda c, p: hd.verify(c, p, [], threads=True),
    lambda c, p: hd.verify(c, p, [(SEED, True, D)]),
    lambda c, p: hd.verify(c, p, [(SEED, 1.0, D)]),
    lambda c, p: hd.verify(c, p, [(SEED, 1, D)], part=True),
    lambda c, p: hd.verify(c, p, [(SEED, 1, D)], part=2.0),
    lambda c, p: hd.search(c, p, SEED, 8, chunk=True),
    lambda c, p: hd.search(c, p, SEED, 65),
], ids=["threads", "zero_bits", "start", "count past the end", "float", "verify threads",
        "bool triple", "float triple", "bool part", "float part", "bool chunk",
        "more zero bits than dim sets"])
def test_search_and_verify_refuse_what_model_refuses(client, models, call):
    with pytest.raises((TypeError, ValueError)) as e:
        call(client, models["small"])
    value_error = "count" in str(e.value) or "exceeds" in str(e.value)
    assert e.type is (ValueError if value_error else TypeError), e.value


@pytest.mark.parametrize("triples,error", [
    ([(bytes(31), 0, bytes(32))], "triple 0: seed must be 32 bytes long, not 31"),
    ([(bytes(32), 0, bytes(32)), (bytes(32), 1 << 32, bytes(32))], "triple 1: nonce"),
    ((np.zeros((2, 32), np.uint8), np.arange(3), np.zeros((3, 32), np.uint8)), "seeds has 2"),
    ((np.zeros(32, np.uint8), np.array([5, -1]), np.zeros((2, 32), np.uint8)),
     r"nonces\[1\] must be from 0 to 4294967295, not -1"),
])
def test_verify_refuses_bad_triples_before_sending_them(client, models, triples, error):
    with pytest.raises(ValueError, match=error):
        hd.verify(client, models["small"], triples)


def run_cli(*args, stdin=None, timeout=TIMEOUT):
    env = dict(os.environ, HALVO_DISTRIBUTED_TEST=MARK)
    done = subprocess.run([sys.executable, "-m", "halvo.distributed", *map(str, args)],
                          input=stdin, capture_output=True, timeout=timeout, env=env)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def test_cli_search_prints_what_the_tool_prints(client, models, tool):
    address = client.scheduler.address
    for zero_bits, start in ((16, 0), (12, 70000)):
        line = tool.run("search", models["small"], "--seed", SEED_HEX, "--zero-bits", zero_bits,
                        "--start", start)
        status, out, err = run_cli("search", "--scheduler", address, models["small"], "--seed",
                                   SEED_HEX, "--zero-bits", zero_bits, "--start", start,
                                   "--chunk", 4096)
        assert (status, out) == (0, line), err
    status, out, err = run_cli("search", models["small"], "--seed", SEED_HEX, "--zero-bits", 16,
                               "--workers", 2, "--worker-threads", 1)
    assert (status, out) == (0, tool.run("search", models["small"], "--seed", SEED_HEX,
                                         "--zero-bits", 16)), err


CASES = Path(__file__).resolve().parents[2] / "tests" / "data" / "search_cli_cases.tsv"


def search_cases():
    for line in CASES.read_text().splitlines():
        if line and not line.startswith("%"):
            name, model, args = line.split("\t")
            yield pytest.param(model, args.split(), id=name)


def machine_free(stdout, stderr, prog):
    """Output and error lines with the program's name as the tool's, and
    the figures of the machine blanked: the seconds, and the digests tried
    where a search stopped at a hit."""
    import re

    def line(text):
        text = text.replace(prog, "halvo search")
        text = re.sub(r'"seconds": [0-9.]+', '"seconds": T', text)
        text = re.sub(r"in [0-9.e+-]+ (s|min|h)", "in T", text)
        if '"result": "found"' in text:
            text = re.sub(r'"tried": [0-9]+', '"tried": N', text)
        return text

    return [line(x) for x in stdout.splitlines()], [line(x) for x in stderr.splitlines()]


@pytest.mark.parametrize("model,args", search_cases())
def test_cli_search_options_as_the_tool(client, models, tool, tmp_path, model, args):
    path = models[model] if model in models else tmp_path / f"{model}.hlvo"
    fingerprint = _models.Expected.of(path).fingerprint if path.exists() else 0
    args = [a.replace("$S", SEED_HEX).replace("$F", f"{fingerprint:016x}") for a in args]
    done = subprocess.run([str(tool.path), "search", str(path), *args], capture_output=True,
                          text=True, timeout=TIMEOUT)
    status, out, err = run_cli("search", path, *args, "--scheduler", client.scheduler.address,
                               "--chunk", 512)
    prog = "python3 -m halvo.distributed search"
    assert status == done.returncode, err
    assert machine_free(out, err, prog) == machine_free(done.stdout, done.stderr, prog)


def test_cli_search_skips_the_ranges_given(client, models):
    """--skip: the nonces of its ranges are neither tried nor reported, and
    the JSON summary counts only the others."""
    import json

    path = models["small"]
    with halvo.Model(path) as model:
        first = model.search(SEED, 8)
        after = model.search(SEED, 8, first + 1)
    common = ["search", path, "--seed", SEED_HEX, "--scheduler", client.scheduler.address,
              "--chunk", 256, "--json"]
    status, out, err = run_cli(*common, "--zero-bits", 8, "--skip", f"0-{first},{first}-{first}")
    assert status == 0, err
    lines = [json.loads(x) for x in out.splitlines()]
    assert lines[0]["nonce"] == after and lines[-1]["resume"] == after + 1
    status, out, err = run_cli(*common, "--zero-bits", 40, "--count", 10000,
                               "--skip", "1000-8999,9990-20000")
    assert status == 1, err
    summary = json.loads(out.splitlines()[-1])
    assert (summary["result"], summary["tried"], summary["resume"]) == ("exhausted", 1990, 10000)
    assert "skip" not in summary
    status, out, err = run_cli(*common, "--zero-bits", 8, "--skip", "9-3")
    assert status == 2 and "--skip: '9-3' ends before it begins" in err, err


@pytest.mark.parametrize("model,args,status,message", [
    ("small", ["--zero-bits", 40, "--start", 10, "--count", 5000], 1,
     "no nonce from 10 to 5009 gives a digest with its lowest 40 bits zero (5000 digests in "),
    ("small", ["--zero-bits", 8, "--seed", "00"], 2,
     "--seed must be 64 hex digits (32 bytes), got 2"),
    ("small", ["--zero-bits", 257, "--count", 1000], 2, "257 is out of range (0 to 256)"),
    (None, ["--zero-bits", 8], 1, "cannot open "),
])
def test_cli_search_failures(client, models, tmp_path, model, args, status, message):
    path = models[model] if model else tmp_path / "missing.hlvo"
    if "--seed" not in args:
        args = [*args, "--seed", SEED_HEX]
    got = run_cli("search", "--scheduler", client.scheduler.address, path, *args)
    assert got[:2] == (status, ""), got[2]
    assert message in got[2]


def batch_input(model):
    good = model.digest(SEED, 7).hex()
    bad = model.digest(SEED, 8).hex()
    lines = [
        f"{SEED_HEX} 7 {good}",
        "",
        "# a comment",
        f"  {SEED_HEX}\t0x7  {good} \t",
        f"{SEED_HEX} 7 {bad}",
        f"{SEED_HEX} 7",
        f"{SEED_HEX[:-1]}g 7 {good}",
        f"{SEED_HEX} 4294967296 {good}",
        f"{SEED_HEX} 7x {good}",
        f"{SEED_HEX} 8 {bad[:10]}",
        "x" * 1100,
        f"{SEED_HEX} 8 {bad}",
    ]
    output = [
        "1 OK",
        "4 OK",
        "5 MISMATCH",
        "6 ERROR expected 3 fields, SEED NONCE DIGEST, found 2",
        f"7 ERROR seed: '{SEED_HEX[:-1]}g' is not hex: 'g' at position 64",
        "8 ERROR nonce: 4294967296 is out of range (0 to 4294967295)",
        "9 ERROR nonce: '7x' is not a number (0 to 4294967295)",
        "10 ERROR digest must be 64 hex digits (32 bytes), got 10",
        "11 ERROR line longer than 1024 bytes",
        "12 OK",
    ]
    return "\r\n".join(lines).encode(), "".join(x + "\n" for x in output)


def test_cli_verify_batch(client, models, tmp_path):
    with halvo.Model(models["small"]) as model:
        data, output = batch_input(model)
        good = model.digest(SEED, 9).hex()
    address = client.scheduler.address
    for name, content, status, expected in (
        ("mixed", data, 2, output),
        ("mismatch", f"{SEED_HEX} 9 {good}\n{SEED_HEX} 10 {good}".encode(), 1,
         "1 OK\n2 MISMATCH\n"),
        ("ok", f"# only good\n{SEED_HEX} 9 {good}\n".encode(), 0, "2 OK\n"),
        ("empty", b"", 0, ""),
    ):
        batch = tmp_path / name
        batch.write_bytes(content)
        got = run_cli("verify", "--scheduler", address, models["small"], "--batch", batch,
                      "--part", 2)
        assert got[:2] == (status, expected), got[2]
        assert "digests in" in got[2]
    got = run_cli("verify", "--scheduler", address, models["small"], "--batch", "-", stdin=data)
    assert got[:2] == (2, output), got[2]
    checked = got[2].splitlines()[-1]
    assert checked.startswith("checked 4 digests in ")
    assert checked.endswith(": 3 OK, 1 MISMATCH, 6 malformed lines")
    status, out, err = run_cli("verify", "--scheduler", address, models["small"], "--batch",
                               tmp_path / "missing")
    assert status == 1 and "cannot open" in err


def test_verify_and_cli_verify_ask_for_the_zero_bits(client, models, tool, tmp_path):
    path = models["small"]
    with halvo.Model(path) as model:
        digests = model.digests(SEED, 0, 60)
    digests[::11, 3] ^= 4
    counts = np.array([halvo.zero_bits(d) for d in digests])
    truth = np.ones(60, bool)
    truth[::11] = False
    for k in (0, 2, 3):
        got = bounded(hd.verify, client, path, (SEED, np.arange(60), digests), part=7, zero_bits=k)
        assert np.array_equal(got, truth & (counts >= k))
    with pytest.raises(ValueError, match="zero_bits"):
        hd.verify(client, path, (SEED, [1], [D]), zero_bits=257)
    batch = tmp_path / "shares"
    batch.write_text("".join(f"{SEED_HEX} {n} {bytes(digests[n]).hex()}\n" for n in range(60))
                     + "not a line\n")
    address = client.scheduler.address
    for k in (0, 3):
        expected = tool.run("verify", path, "--batch", batch, "--zero-bits", k, status=2)
        status, out, err = run_cli("verify", "--scheduler", address, path, "--batch", batch,
                                   "--zero-bits", k, "--part", 9)
        assert (status, out) == (2, expected), err
        assert "TOO_FEW_ZERO_BITS" in out or k == 0
        summary = err.splitlines()[-1]
        assert f"{(truth & (counts < k)).sum()} TOO_FEW_ZERO_BITS, 1 malformed line" in summary
    batch.write_text(f"{SEED_HEX} 1 {bytes(digests[1]).hex()}\n")
    few = int(counts[1]) + 1
    status, out, err = run_cli("verify", "--scheduler", address, path, "--batch", batch,
                               "--zero-bits", few)
    assert (status, out) == (1, f"1 TOO_FEW_ZERO_BITS {counts[1]}\n"), err


def message(stderr, prefix):
    """The last line of stderr without the program's prefix, its figures of
    time and rate blanked."""
    import re

    line = stderr.strip().splitlines()[-1]
    assert line.startswith(prefix + ": "), stderr
    return re.sub(r"in [0-9.e+-]+ (s|min|h)", "in T", line[len(prefix) + 2:])


@pytest.mark.parametrize("args", [
    ["--zero-bits", 40, "--start", 10, "--count", 5000],
    ["--zero-bits", 33, "--count", 2000, "--start", 7],
    ["--zero-bits", 30, "--start", (1 << 32) - 3000],
], ids=["miss", "above 32 bits", "to the last nonce"])
def test_cli_search_misses_as_the_tool(client, models, tool, args):
    """The message names where every nonce below was tried, warnings
    included, as the tool's does."""
    path = models["wide"]
    common = [path, "--seed", SEED_HEX, *args]
    done = subprocess.run([str(tool.path), "search", *map(str, common)], capture_output=True,
                          text=True, timeout=TIMEOUT)
    status, out, err = run_cli("search", "--scheduler", client.scheduler.address, *common,
                               "--chunk", 320)
    assert (status, out) == (done.returncode, done.stdout) == (1, "")
    prog = "python3 -m halvo.distributed search"
    assert message(err, prog) == message(done.stderr, "halvo search")
    assert [x.replace(prog, "halvo search") for x in err.splitlines()[:-1]] == \
        done.stderr.splitlines()[:-1]


@pytest.mark.parametrize("args,words", [
    (["--start", 4294967290, "--count", 100], "--count: 100 is out of range (1 to 6)"),
    (["--zero-bits", 65], "--zero-bits 65 exceeds the 64 digest bits a model of dim 64 can set"),
    (["--scheduler", "bogus://x"], "--scheduler: bogus://x: unknown address scheme 'bogus'"),
    (["--wait-workers", 0], "--wait-workers: 0 is out of range"),
], ids=["count past the end", "zero bits past dim", "scheduler scheme", "wait-workers"])
def test_cli_search_usage_errors(client, models, args, words):
    if "--scheduler" not in args:
        args = [*args, "--scheduler", client.scheduler.address]
    if "--zero-bits" not in args:
        args = [*args, "--zero-bits", 8]
    status, out, err = run_cli("search", models["small"], "--seed", SEED_HEX, *args)
    assert (status, out) == (2, ""), err
    assert words in err and "Traceback" not in err


@pytest.mark.parametrize("command", ["search", "verify"])
@pytest.mark.parametrize("sink", ["full disk", "broken pipe"])
def test_cli_output_that_cannot_be_written(client, models, tmp_path, command, sink):
    with halvo.Model(models["small"]) as model:
        lines = "".join(f"{SEED_HEX} {n} {model.digest(SEED, n).hex()}\n" for n in range(2000))
    batch = tmp_path / "batch"
    batch.write_text(lines)
    args = {"search": ["--seed", SEED_HEX, "--zero-bits", 8],
            "verify": ["--batch", batch, "--part", 100]}[command]
    argv = [sys.executable, "-m", "halvo.distributed", command, "--scheduler",
            client.scheduler.address, models["small"], *map(str, args)]
    if sink == "full disk":
        with open("/dev/full", "w") as full:
            done = subprocess.run(argv, stdout=full, stderr=subprocess.PIPE, text=True,
                                  timeout=TIMEOUT)
        status, err, reason = done.returncode, done.stderr, "No space left on device"
    else:
        read, write = os.pipe()
        os.close(read)
        with subprocess.Popen(argv, stdout=write, stderr=subprocess.PIPE, text=True) as p:
            os.close(write)
            err = p.stderr.read()
            status = p.wait(TIMEOUT)
        reason = "Broken pipe"
    assert status == 1, err
    assert f"cannot write the output: {reason}" in err
    assert "Traceback" not in err and "Exception ignored" not in err


def read_line(p, stream):
    """A line of a child's output; the child killed if none comes in
    TIMEOUT, so that the read ends."""
    timer = threading.Timer(TIMEOUT, p.kill)
    timer.start()
    try:
        return stream.readline()
    finally:
        timer.cancel()


def test_cli_verify_answers_before_the_input_ends(client, models):
    """Lines read are answered while standard input stays open."""
    with halvo.Model(models["small"]) as model:
        good = model.digest(SEED, 7).hex()
    argv = [sys.executable, "-m", "halvo.distributed", "verify", "--scheduler",
            client.scheduler.address, models["small"], "--batch", "-"]
    with subprocess.Popen(list(map(str, argv)), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as p:
        answers = []
        for line in [f"{SEED_HEX} 7 {good}", "# skipped", "x y", f"{SEED_HEX} 8 {good}"]:
            p.stdin.write(line.encode() + b"\n")
            p.stdin.flush()
            if line.startswith("#"):
                continue
            answers.append(read_line(p, p.stdout).decode())
        p.stdin.close()
        assert p.wait(TIMEOUT) == 2
    assert answers == ["1 OK\n", "3 ERROR expected 3 fields, SEED NONCE DIGEST, found 2\n",
                       "4 MISMATCH\n"]


def interrupt_when(p, ready, timeout=TIMEOUT):
    """SIGINT to p once ready() holds; its exit status, stdout and stderr.
    A p that outlives the interrupt is killed, so that the test fails
    rather than waits."""
    try:
        assert wait_until(ready, timeout)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=TIMEOUT)
    except BaseException:
        p.kill()
        p.communicate()
        raise
    return p.returncode, out, err


def running_tasks_of(client, kind, before):
    """Whether a task of a command started after `before` (the keys seen
    then) is running: a command's own, not one a test before it left."""
    return lambda: any(str(k).startswith(f"halvo-{kind}-") and k not in before
                       for keys in client.processing().values() for k in keys)


def processing_keys(client):
    return {k for keys in client.processing().values() for k in keys}


def test_cli_search_ctrl_c_names_the_resume_point(client, models):
    path = models["small"]
    argv = [sys.executable, "-m", "halvo.distributed", "search", "--scheduler",
            client.scheduler.address, path, "--seed", SEED_HEX, "--zero-bits", 60,
            "--chunk", 4096]
    before = processing_keys(client)
    with subprocess.Popen(list(map(str, argv)), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as p:
        status, out, err = interrupt_when(p, running_tasks_of(client, "search", before))
        time.sleep(1)
    assert (status, out) == (1, ""), err
    import re

    found = re.search(r"interrupted after \d+ digests in [^,]+, no nonce found; every nonce below "
                      r"(\d+) was tried(?:, and those of ([-0-9,]+))?: go on with --start (\d+)"
                      r"(?: --skip ([-0-9,]+))?$", err.strip())
    assert found and found[1] == found[3] and found[2] == found[4], err
    assert int(found[1]) % 4096 == 0
    # The ranges carried above the resume point are whole chunks.
    for part in found[2].split(",") if found[2] else []:
        first, last = map(int, part.split("-"))
        assert int(found[1]) < first and first % 4096 == 0 and (last + 1) % 4096 == 0


def test_cli_client_closes_without_unread_timeouts(client, caplog):
    """A timed wait of the client's loop that expires just as close stops
    the loop (a batched send's, under load) leaves its TimeoutError unread,
    which would be printed at exit after the command's last line; closing
    the command's client drops that report alone."""
    import argparse
    import asyncio
    import gc

    from halvo.distributed import _cli

    def unread(error):
        async def make():
            f = asyncio.get_running_loop().create_future()
            f.set_exception(error)
            return f

        return make

    args = argparse.Namespace(scheduler=client.scheduler.address, wait_workers=None)
    with caplog.at_level(logging.ERROR, logger="asyncio"):
        with _cli._client(args, "test") as c:
            held = [c.sync(unread(TimeoutError("Timeout"))), c.sync(unread(ValueError("kept")))]
        del held
        gc.collect()
    lost = [r.getMessage() + repr(r.__dict__.get("exc_info")) for r in caplog.records
            if "never retrieved" in r.getMessage()]
    assert len(lost) == 1 and "ValueError" in lost[0], lost


def test_cli_verify_ctrl_c_counts_every_line_written(client, models, tmp_path):
    with halvo.Model(models["small"]) as model:
        digests = model.digests(SEED, 0, 20000)
    batch = tmp_path / "batch"
    batch.write_text("".join(f"{SEED_HEX} {n} {bytes(d).hex()}\n" for n, d in enumerate(digests)))
    argv = [sys.executable, "-m", "halvo.distributed", "verify", "--scheduler",
            client.scheduler.address, models["small"], "--batch", batch, "--part", 7]
    for _ in range(3):
        before = processing_keys(client)
        with subprocess.Popen(list(map(str, argv)), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) as p:
            status, out, err = interrupt_when(p, running_tasks_of(client, "verify", before))
        written = out.splitlines()
        assert status == 1 and "interrupted; " in err, err
        summary = [x for x in err.splitlines() if x.startswith("checked ")]
        assert summary and summary[0].startswith(f"checked {len(written)} digests in "), err
        if written:
            assert err.strip().endswith(f"up to line {written[-1].split()[0]}")


def test_cli_scheduler_refusing_connections(models):
    """Said at once with the system's reason, not after the client has
    retried for its whole timeout."""
    import socket

    with socket.socket() as bound:  # bound, never listening: connections are refused
        bound.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{bound.getsockname()[1]}"
        status, out, err = run_cli("search", "--scheduler", address, models["small"], "--seed",
                                   SEED_HEX, "--zero-bits", 8)
    assert (status, out) == (1, ""), err
    assert err.splitlines()[-1] == (f"python3 -m halvo.distributed search: cannot reach the "
                                    f"scheduler at {address}: Connection refused")


def test_cli_scheduler_without_workers(models):
    """Said after a few seconds; with --wait-workers a failure once they
    pass, without it the search goes on when a worker comes."""
    with distributed.LocalCluster(n_workers=0, processes=True, host="127.0.0.1",
                                  dashboard_address=":0", silence_logs=logging.CRITICAL) as cluster:
        address = cluster.scheduler_address
        status, out, err = run_cli("search", "--scheduler", address, models["small"], "--seed",
                                   SEED_HEX, "--zero-bits", 8, "--wait-workers", 3.5)
        assert (status, out) == (1, ""), err
        assert err.splitlines()[-2:] == [
            f"python3 -m halvo.distributed search: the scheduler at {address} has no workers; "
            "waiting for one up to 3.5 s",
            f"python3 -m halvo.distributed search: no worker joined the scheduler at {address} "
            "in 3.5 s"]
        argv = [sys.executable, "-m", "halvo.distributed", "search", "--scheduler", address,
                models["small"], "--seed", SEED_HEX, "--zero-bits", 8]
        with subprocess.Popen(list(map(str, argv)), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) as p:
            line = read_line(p, p.stderr)
            assert line.endswith("has no workers; waiting for one\n")
            cluster.scale(1)
            out, err = p.communicate(timeout=TIMEOUT)
        assert p.returncode == 0, err
        with halvo.Model(models["small"]) as model:
            nonce = model.search(SEED, 8)
            assert out == f"{nonce} {model.digest(SEED, nonce).hex()}\n"
