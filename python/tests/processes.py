"""For the tests that start processes: finding those still running by the
mark their environment carries, and waiting, bounded, for a condition such
as their end."""

import os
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
