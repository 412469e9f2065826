"""A model file cut short while it is mapped: every evaluating call raises
ModelError naming the file, the interpreter lives on, the model stays
unusable and is never read again, and a SIGBUS that is not a model's still
ends the process. Each case runs in an interpreter of its own, so that a
crash fails the case rather than the whole run."""

import os
import signal
import textwrap

import pytest
from processes import READ_A_CUT_MAPPING, run_script

PRELUDE = """
import faulthandler, os, sys, threading
faulthandler.enable()
import numpy as np
import halvo
S = bytes(range(32))
D = bytes(32)
path = sys.argv[1]
halvo.generate(path, 2, 64, 32, 1, force=True)
model = halvo.Model(path)
"""

CALLS = {
    "digest": "model.digest(S, 5)",
    "digests": "model.digests(S, 0, 10)",
    "digests on threads": "model.digests(S, 0, 5000, threads=3)",
    "verify": "model.verify(S, 5, D)",
    "verify_many": "model.verify_many(S, range(10), [D] * 10)",
    "verify_many on threads":
        "model.verify_many(S, range(5000), np.zeros((5000, 32), np.uint8), threads=3)",
    "search": "model.search(S, 40, count=5000, threads=2)",
    "check_shares": "model.check_shares(S, range(300), [D] * 300, threads=2)",
    "a verifier's share": "model.verifier(max_delay=0).submit(S, 5, D).result(60)",
}


def run(tmp_path, body):
    return run_script(PRELUDE, body, tmp_path / "m.hlvo")


@pytest.mark.parametrize("call", list(CALLS.values()), ids=list(CALLS))
def test_each_call_on_a_cut_file_raises_model_error(tmp_path, call):
    done = run(tmp_path, f"""
        {call}
        os.truncate(path, 1000)
        for attempt in range(2):
            try:
                {call}
                print("no error")
            except halvo.ModelError as e:
                print(e.status == halvo.ERR_SIZE, e.path == path, e)
        halvo.generate(path + ".other", 1, 64, 8)
        with halvo.Model(path + ".other") as other:
            print(len(other.digest(S, 1)))
    """)
    assert done.returncode == 0, done.stderr
    cut = tmp_path / "m.hlvo"
    message = f"the model changed while in use: {cut} was cut short while it was read"
    assert done.stdout.splitlines() == [f"True True {message}"] * 2 + ["32"], done.stderr


def test_threads_evaluating_when_the_file_is_cut(tmp_path):
    done = run(tmp_path, """
        started = threading.Barrier(5)
        outcomes = []

        def work(kind):
            started.wait()
            try:
                while True:
                    if kind == 0:
                        model.digest(S, 1)
                    elif kind == 1:
                        model.digests(S, 0, 3000, threads=2)
                    else:
                        model.verify_many(S, range(100), [D] * 100)
            except halvo.ModelError as e:
                outcomes.append("cut short" in str(e))

        workers = [threading.Thread(target=work, args=(k % 3,)) for k in range(4)]
        for w in workers:
            w.start()
        started.wait()
        os.truncate(path, 1000)
        for w in workers:
            w.join()
        print(outcomes)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str([True] * 4)


# How the handler before faulthandler's ends the process on a SIGBUS: the
# default action, or ASan's report and abort where its runtime is preloaded
# (run_tests.sh's asan run).
BUS_DEATH = -(signal.SIGABRT if "libasan" in os.environ.get("LD_PRELOAD", "") else signal.SIGBUS)


def test_other_bus_errors_keep_their_handling(tmp_path):
    # After a fault the module recovered from, a SIGBUS of another mapping
    # still reaches faulthandler, and the handler it replaced, which ends
    # the process.
    done = run(tmp_path, textwrap.dedent("""
        os.truncate(path, 1000)
        try:
            model.digest(S, 1)
        except halvo.ModelError:
            print("recovered", flush=True)
    """) + READ_A_CUT_MAPPING + 'print("read a cut mapping")\n')
    assert done.returncode == BUS_DEATH, (done.stdout, done.stderr)
    assert done.stdout == "recovered\n"
    assert "Fatal Python error: Bus error" in done.stderr
    killed = run(tmp_path, """
        import signal
        os.kill(os.getpid(), signal.SIGBUS)
        print("survived")
    """)
    assert killed.returncode == BUS_DEATH and killed.stdout == ""


def test_a_model_found_cut_stays_unusable(tmp_path):
    # Once a call has met the cut, the model refuses every later call, those
    # that would read nothing and those after the file is put back as it
    # was: the pages lost were replaced, and what the mapping holds is no
    # longer the file.
    done = run(tmp_path, """
        original = open(path, "rb").read()
        os.truncate(path, 1000)
        try:
            model.digest(S, 5)
        except halvo.ModelError:
            pass
        with open(path, "r+b") as f:
            f.write(original)
        calls = {
            "digest": lambda: model.digest(S, 5),
            "digests of none": lambda: model.digests(S, 0, 0),
            "verify_many of none": lambda: model.verify_many(S, [], []),
            "search": lambda: model.search(S, 0, threads=2),
        }
        for name, call in calls.items():
            try:
                call()
                print(name, "accepted")
            except halvo.ModelError as e:
                print(name, "refused", "cut short" in str(e))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"{name} refused True"
        for name in ("digest", "digests of none", "verify_many of none", "search")
    ], done.stderr



@pytest.mark.parametrize("call", list(CALLS.values()), ids=list(CALLS))
def test_a_model_found_cut_is_never_read_again(tmp_path, call):
    # Once a call has met the cut, every later one is refused before it
    # reads the mapping, which holds zero pages where the file was lost: the
    # mapping is made unreadable here, so that a call that evaluated anyway
    # and raised after would end the process by SIGSEGV instead.
    done = run(tmp_path, f"""
        import ctypes, mmap
        os.truncate(path, 1000)
        try:
            model.digest(S, 5)
        except halvo.ModelError:
            pass
        size = 24 + 6 * model.layers * model.dim * model.hidden
        with open("/proc/self/maps") as maps:
            base = next(int(line.split("-")[0], 16) for line in maps
                        if line.rstrip().endswith(" " + os.path.realpath(path)))
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        length = -(-size // mmap.PAGESIZE) * mmap.PAGESIZE
        assert libc.mprotect(base, length, 0) == 0, ctypes.get_errno()
        for attempt in range(2):
            try:
                {call}
                print("accepted")
            except halvo.ModelError as e:
                print(e.status == halvo.ERR_SIZE, "cut short" in str(e))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["True True"] * 2, done.stderr
