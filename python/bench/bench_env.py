"""What every Python bench shares: the host its figures are measured on,
and the environment its child processes get, so that none inherits an
allocator or Dask setting of the caller's."""

import os


def host() -> str:
    """The processor's model name and the processors this process may use."""
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return f"{line.split(':', 1)[1].strip()}, {len(os.sched_getaffinity(0))} processors"
    return "unknown processor"


def clean_env(package=None) -> dict:
    """PATH, HOME and (given a package directory) PYTHONPATH, nothing else."""
    env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/tmp")}
    if package is not None:
        env["PYTHONPATH"] = str(package)
    return env
