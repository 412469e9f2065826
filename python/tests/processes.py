"""For the tests that start processes: finding those still running by the
mark their environment carries, and waiting, bounded, for a condition such
as their end."""

import os
import subprocess
import sys
import textwrap
import time


def marked_processes(mark: str) -> list:
    """The processes whose environment holds `mark`."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark.encode() in f.read():
                    found.append(int(pid))
        except (OSError, ValueError):
            pass
    return found


def wait_until(condition, timeout: float = 30) -> bool:
    """Whether condition() came true within timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


# Lines of a script that map three pages of the file `path + ".data"`, cut
# the file to 100 bytes and read the third page: a SIGBUS of no model's.
READ_A_CUT_MAPPING = """
import mmap
with open(path + ".data", "wb+") as f:
    f.write(bytes(3 * 4096))
    f.flush()
    m = mmap.mmap(f.fileno(), 3 * 4096)
    f.truncate(100)
    m[2 * 4096]
"""


def run_script(prelude: str, body: str, model_path) -> subprocess.CompletedProcess:
    """The interpreter run on `prelude` and the dedented `body`, with
    `model_path` as its argument; bounded."""
    script = prelude + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script, str(model_path)],
                          capture_output=True, text=True, timeout=120)
