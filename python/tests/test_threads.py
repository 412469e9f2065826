"""Many Python threads on one Model, a close() while they evaluate, and
calls that must not hold the GIL or ignore Ctrl-C."""

import _thread
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import halvo
from conftest import SEED


def test_threads_sharing_a_model_give_one_threads_results(models):
    with halvo.Model(models["wide"]) as model:
        expected = model.digests(SEED, 0, 400)

        def work(t):
            singles = [model.digest(SEED, n) for n in range(t, 400, 8)]
            block = model.digests(SEED, 50 * t, 50, threads=2)
            ok = model.verify_many(SEED, np.arange(400), expected)
            return t, singles, block, ok

        with ThreadPoolExecutor(8) as pool:
            for t, singles, block, ok in pool.map(work, range(8)):
                assert singles == [bytes(row) for row in expected[t::8]]
                assert (block == expected[50 * t : 50 * t + 50]).all()
                assert ok.all()


@pytest.mark.parametrize("threads", [1, 2, 7, 16])
def test_digests_and_searches_are_the_same_on_any_thread_count(small, threads):
    assert (small.digests(SEED, 3, 1000, threads=threads) == small.digests(SEED, 3, 1000)).all()
    assert small.search(SEED, 13, threads=threads) == small.search(SEED, 13, threads=1)


def test_close_while_other_threads_evaluate(models):
    """Calls already running finish with the right digests; later ones
    raise; nothing reads the weights once they are unmapped (a crash, or
    an ASan report under run_tests.sh)."""
    model = halvo.Model(models["wide"])
    expected = model.digests(SEED, 0, 300)
    started = threading.Barrier(7)
    outcomes = []

    def evaluate(kind):
        started.wait()
        try:
            while True:
                if kind == "digest":
                    assert model.digest(SEED, 7) == bytes(expected[7])
                elif kind == "digests":
                    assert (model.digests(SEED, 0, 300, threads=2) == expected).all()
                elif kind == "verify_many":
                    assert model.verify_many(SEED, range(300), expected).all()
                else:
                    model.search(SEED, 256, count=20000, threads=2)
        except ValueError as e:
            outcomes.append(str(e))

    kinds = ["digest", "digests", "verify_many", "search"] + ["digests"] * 2
    workers = [threading.Thread(target=evaluate, args=(k,)) for k in kinds]
    for w in workers:
        w.start()
    started.wait()
    time.sleep(0.05)
    model.close()
    for w in workers:
        w.join()
    assert outcomes == ["the model is closed"] * len(kinds)


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """A model of 12 MiB: a call reads it all, for a digest a millisecond or
    more."""
    path = tmp_path_factory.mktemp("large") / "large.hlvo"
    halvo.generate(path, 1, 256, 8192)
    with halvo.Model(path) as model:
        yield model


NONCES = np.arange(64, dtype=np.uint32)


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.digest(SEED, 3),
        lambda m: m.verify(SEED, 3, bytes(32)),
        lambda m: m.digests(SEED, 0, 64, threads=1),
        lambda m: m.verify_many(SEED, NONCES, np.zeros((64, 32), np.uint8), threads=1),
        lambda m: m.digests(SEED, 0, 4096, threads=1),
        lambda m: m.verify_many(SEED, np.arange(4096), np.zeros((4096, 32), np.uint8),
                                threads=1),
        lambda m: m.search(SEED, 256, count=4096, threads=1),
    ],
    ids=["digest", "verify", "digests of one claim", "verify_many of one claim",
         "digests of many claims", "verify_many of many claims", "search"],
)
def test_calls_on_the_calling_thread_let_other_threads_run(large, call):
    """With the interpreter never switching threads by itself, another
    thread that waits for the GIL can advance only while a call has let go
    of it: it must advance during one of the calls."""
    advanced = []
    gate = threading.Lock()
    gate.acquire()

    def other():
        with gate:
            advanced.append(True)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        waiting = threading.Thread(target=other)
        waiting.start()
        gate.release()
        for _ in range(1000):
            call(large)
            if advanced:
                break
        seen = bool(advanced)
    finally:
        sys.setswitchinterval(interval)
        waiting.join()
    assert seen, "another thread never ran during the calls: they held the GIL"


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_search(small, threads):
    timer = threading.Timer(0.2, _thread.interrupt_main)
    began = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        # Seconds of work: a search that misses the interrupt ends by itself.
        small.search(SEED, 64, count=2**25, threads=threads)
    timer.join()
    assert time.monotonic() - began < 5
    assert small.search(SEED, 4) is not None
