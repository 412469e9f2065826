"""Fixtures: small models written by halvo.generate, and the C library and
the halvo program of the build under test, found through HALVO_BUILD_DIR
(run_tests.sh sets it)."""

import ctypes
import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest
from hypothesis import settings

import halvo

# No example database in the source tree.
settings.register_profile("halvo", database=None)
settings.load_profile("halvo")

SEED = bytes(range(32))

# The Ctrl-C tests need Python's own SIGINT handler here and in the programs
# they start: a test command started in the background of a shell ignores
# SIGINT, and a Python started with it ignored installs no handler.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def build_dir():
    value = os.environ.get("HALVO_BUILD_DIR")
    return Path(value) if value else None


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    """Paths of models of a few shapes, by name."""
    root = tmp_path_factory.mktemp("models")
    shapes = {
        "tiny": (1, 64, 1, 0),
        "small": (2, 64, 32, 1),
        "wide": (3, 320, 48, 0xFFFFFFFFFFFFFFFF),
    }
    paths = {}
    for name, (layers, dim, hidden, seed) in shapes.items():
        paths[name] = root / f"{name}.hlvo"
        halvo.generate(paths[name], layers, dim, hidden, seed)
    return paths


@pytest.fixture
def small(models):
    with halvo.Model(models["small"]) as model:
        yield model


class Library:
    """The C library through ctypes."""

    class Record(ctypes.Structure):
        _fields_ = [
            ("layers", ctypes.c_int32),
            ("dim", ctypes.c_int32),
            ("hidden", ctypes.c_int32),
            ("weights", ctypes.c_void_p),
            ("size", ctypes.c_size_t),
            ("fingerprint", ctypes.c_uint64),
            ("base", ctypes.c_void_p),
        ]

    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path))
        self.lib.halvo_fnv64.restype = ctypes.c_uint64
        self.lib.halvo_fnv64.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        self.lib.halvo_expand.argtypes = [
            ctypes.c_char_p,
            ctypes.c_uint32,
            ctypes.c_void_p,
            ctypes.c_int32,
        ]
        self.lib.halvo_eval.argtypes = [
            ctypes.c_void_p,
            ctypes.c_char_p,
            ctypes.c_uint32,
            ctypes.c_char_p,
        ]

    def digest(self, path, seed, nonce):
        record = self.Record()
        assert self.lib.halvo_open(os.fsencode(path), ctypes.byref(record)) == 0
        out = ctypes.create_string_buffer(32)
        self.lib.halvo_eval(ctypes.byref(record), seed, nonce, out)
        self.lib.halvo_close(ctypes.byref(record))
        return out.raw

    def fnv64(self, data):
        return self.lib.halvo_fnv64(data, len(data))

    def expand(self, seed, nonce, count):
        out = (ctypes.c_int16 * count)()
        self.lib.halvo_expand(seed, nonce, out, count)
        return list(out)


@pytest.fixture(scope="session")
def library():
    root = build_dir()
    if root is None:
        pytest.skip("HALVO_BUILD_DIR is not set")
    return Library(root / "src" / "libhalvo.so.1")


class Tool:
    """The halvo program."""

    def __init__(self, path):
        self.path = path

    def run(self, *args, status=0):
        done = subprocess.run(
            [str(self.path), *map(str, args)], capture_output=True, text=True, timeout=120
        )
        assert done.returncode == status, done.stderr
        return done.stdout


@pytest.fixture(scope="session")
def tool():
    root = build_dir()
    path = root / "tools" / "halvo" if root else shutil.which("halvo")
    if path is None or not Path(path).exists():
        pytest.skip("no halvo program: HALVO_BUILD_DIR is not set or has no tools")
    return Tool(path)
