"""A SIGBUS handler installed after a model is opened (faulthandler enabled
late): a file cut short under the model still fails the call with
ModelError, and the later handler still gets the SIGBUSes that are no
model's. Each case runs in an interpreter of its own, bounded in time."""

import os
import signal
import textwrap

from processes import READ_A_CUT_MAPPING, run_script

PRELUDE = """
import faulthandler, mmap, os, signal, sys
import halvo
S = bytes(range(32))
path = sys.argv[1]
halvo.generate(path, 2, 64, 32, 1, force=True)
model = halvo.Model(path)
model.digest(S, 1)
faulthandler.enable()
"""

# The handler before faulthandler's, which it hands a fatal signal on to:
# the default action, or ASan's report and abort where its runtime is
# preloaded (run_tests.sh's asan run).
BUS_DEATH = -(signal.SIGABRT if "libasan" in os.environ.get("LD_PRELOAD", "") else signal.SIGBUS)


def run(tmp_path, body):
    return run_script(PRELUDE, body, tmp_path / "m.hlvo")


def test_a_cut_file_still_fails_the_call(tmp_path):
    done = run(tmp_path, """
        os.truncate(path, 1000)
        for call in (lambda: model.digests(S, 0, 3000, threads=3), lambda: model.digest(S, 5)):
            try:
                call()
                print("no error")
            except halvo.ModelError as e:
                print(e.status == halvo.ERR_SIZE, e)
    """)
    assert done.returncode == 0, done.stderr
    message = (f"the model changed while in use: {tmp_path / 'm.hlvo'} "
               "was cut short while it was read")
    assert done.stdout.splitlines() == [f"True {message}"] * 2, done.stderr


def test_faulthandler_still_gets_the_sigbuses_that_are_no_models(tmp_path):
    cases = {
        "sent by kill": "os.kill(os.getpid(), signal.SIGBUS)",
        "a fault elsewhere": READ_A_CUT_MAPPING,
    }
    for name, event in cases.items():
        done = run(tmp_path, "model.digest(S, 2)\n" + textwrap.dedent(event) + "\nprint('survived')")
        assert done.returncode == BUS_DEATH, (name, done.stdout, done.stderr)
        assert done.stdout == "", name
        assert "Fatal Python error: Bus error" in done.stderr, (name, done.stderr)
