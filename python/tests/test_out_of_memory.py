"""A legal model whose evaluation needs more memory than the process may
have: every evaluating call, single or many, raises MemoryError, and the
interpreter lives on. Each run is an interpreter of
its own, whose address space is limited once the model is open."""

import os
import struct
import subprocess
import sys

# A state of 2^27 elements: the file is 768 MiB of zeros, sparse, and an
# evaluation's blocks take as much again.
DIM = 1 << 27

SCRIPT = """
import resource, sys
import halvo
S = bytes(32)
model = halvo.Model(sys.argv[1])
with open("/proc/self/status") as status:
    size = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
# Room for what the calls allocate besides the evaluation's blocks.
resource.setrlimit(resource.RLIMIT_AS, (size + (320 << 20), resource.RLIM_INFINITY))
for call in ("model.digest(S, 0)", "model.verify(S, 0, bytes(32))",
             "model.verify(S, 0, bytes(32), zero_bits=1)", "model.digests(S, 0, 1)", "model.digests(S, 0, 3, threads=1)",
             "model.verify_many(S, [0, 1], [bytes(32)] * 2, threads=1)",
             "model.search(S, 8, count=64, threads=1)"):
    try:
        eval(call)
        print(call, "returned")
    except MemoryError:
        print(call, "MemoryError")
"""


def test_evaluation_beyond_the_memory_limit_raises_memory_error(tmp_path):
    path = tmp_path / "wide.hlvo"
    with open(path, "wb") as f:
        f.write(b"HLVO1\0\0\0" + struct.pack("<iii", 1, DIM, 1) + bytes(4))
        f.truncate(24 + 6 * DIM)
    env = dict(os.environ)
    # Under ASan the allocator must fail the request rather than report it.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(path)], capture_output=True,
                          text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 7 and all(l.endswith(" MemoryError") for l in lines), (lines, done.stderr)
