"""Every way a call can be given bad input: the exception it raises, and no
crash. run_tests.sh runs this file under ASan too."""

import os
import pathlib
import re
import subprocess

import numpy as np
import pytest

import halvo
from conftest import SEED

D = bytes(32)


@pytest.fixture
def bad_files(tmp_path, models):
    """Files the library refuses, with the status and a part of the message."""
    good = models["small"].read_bytes()
    files = {
        "missing": (tmp_path / "missing.hlvo", None, halvo.ERR_OPEN, "No such file"),
        "directory": (tmp_path, None, halvo.ERR_MAP, "directory"),
        "empty": (tmp_path / "empty", b"", halvo.ERR_SIZE, "too short"),
        "header only": (tmp_path / "header", good[:24], halvo.ERR_FORMAT, "wrong size"),
        "one byte short": (tmp_path / "short", good[:-1], halvo.ERR_FORMAT, "1 byte short"),
        "one byte long": (tmp_path / "long", good + b"\0", halvo.ERR_FORMAT, "wrong size"),
        "bad magic": (tmp_path / "magic", b"HLVO2" + good[5:], halvo.ERR_FORMAT, "magic"),
        "dim 65": (
            tmp_path / "dim",
            good[:12] + (65).to_bytes(4, "little") + good[16:],
            halvo.ERR_FORMAT,
            "dim",
        ),
    }
    for path, data, _, _ in files.values():
        if data is not None:
            path.write_bytes(data)
    return files


@pytest.mark.parametrize(
    "case",
    [
        "missing",
        "directory",
        "empty",
        "header only",
        "one byte short",
        "one byte long",
        "bad magic",
        "dim 65",
    ],
)
def test_refused_file_is_a_model_error(bad_files, case):
    path, _, status, words = bad_files[case]
    with pytest.raises(halvo.ModelError) as caught:
        halvo.Model(path)
    assert caught.value.status == status
    assert caught.value.path == str(path)
    assert str(path) in str(caught.value) and words in str(caught.value)


def test_model_error_keeps_the_path_as_given(tmp_path):
    for path in (str(tmp_path / "x"), os.fsencode(tmp_path / "x"), tmp_path / "x"):
        with pytest.raises(halvo.ModelError) as caught:
            halvo.Model(path)
        assert caught.value.path == os.fspath(path)


@pytest.mark.parametrize("name, data, status", [
    (b"missing\xff", None, halvo.ERR_OPEN),
    (b"bad\xffname.hlvo", b"short", halvo.ERR_SIZE),
    (b"bad\xffmagic.hlvo", b"HLVO2" + bytes(19), halvo.ERR_FORMAT),
])
def test_path_not_in_utf_8_is_a_model_error(tmp_path, name, data, status):
    """The message names the path as os.fsdecode shows it, bytes the file
    system's encoding cannot decode kept as surrogates."""
    path = os.fsencode(tmp_path) + b"/" + name
    if data is not None:
        with open(path, "wb") as f:
            f.write(data)
    for given in (path, os.fsdecode(path)):
        with pytest.raises(halvo.ModelError) as caught:
            halvo.Model(given)
        assert (caught.value.status, caught.value.path) == (status, given)
        assert os.fsdecode(path) in str(caught.value)


def test_generate_into_a_missing_directory_not_in_utf_8(tmp_path):
    path = os.fsencode(tmp_path) + b"/no\xff/m.hlvo"
    with pytest.raises(OSError, match="cannot create") as caught:
        halvo.generate(path, 1, 64, 1)
    assert os.fsdecode(path) in str(caught.value)


@pytest.mark.parametrize(
    "path, error",
    [
        (None, TypeError),
        (3, TypeError),
        (["a"], TypeError),
        ("a\0b", ValueError),
        (b"a\0b", ValueError),
    ],
)
def test_model_path_of_the_wrong_kind(path, error):
    with pytest.raises(error):
        halvo.Model(path)


class Unindexable:
    pass


# Arguments of the wrong kind (TypeError) or value (ValueError), one at a
# time, for each call taking a seed, a nonce or a count.
SEED_CASES = [
    ("a str", "x" * 32, TypeError),
    ("an int", 5, TypeError),
    ("None", None, TypeError),
    ("a list", list(range(32)), TypeError),
    ("an int16 array", np.zeros(16, np.int16), TypeError),
    ("31 bytes", bytes(31), ValueError),
    ("33 bytes", bytes(33), ValueError),
    ("empty", b"", ValueError),
    ("a strided view of 31 bytes", memoryview(bytes(62))[::2], ValueError),
    ("an int16 memoryview", memoryview(np.zeros(16, np.int16)), TypeError),
]
NONCE_CASES = [
    ("-1", -1, ValueError),
    ("2**32", 2**32, ValueError),
    ("2**64", 2**64, ValueError),
    ("-2**70", -(2**70), ValueError),
    ("a float", 1.0, TypeError),
    ("a str", "1", TypeError),
    ("None", None, TypeError),
    ("an object", Unindexable(), TypeError),
    ("True", True, TypeError),
    ("False", False, TypeError),
    ("a numpy bool", np.bool_(True), TypeError),
]


def calls_with_seed(model):
    return {
        "digest": lambda s: model.digest(s, 0),
        "digests": lambda s: model.digests(s, 0, 1),
        "verify": lambda s: model.verify(s, 0, D),
        "search": lambda s: model.search(s, 1, count=10),
        "expand": lambda s: halvo.expand(s, 0, 64),
    }


def calls_with_nonce(model):
    return {
        "digest": lambda n: model.digest(SEED, n),
        "digests start": lambda n: model.digests(SEED, n, 1),
        "verify": lambda n: model.verify(SEED, n, D),
        "search start": lambda n: model.search(SEED, 1, start=n, count=1),
        "expand": lambda n: halvo.expand(SEED, n, 64),
        "verify_many": lambda n: model.verify_many(SEED, [n], [D]),
    }


@pytest.mark.parametrize("name, dim", [("small", 64), ("wide", 320)])
def test_search_refuses_more_zero_bits_than_the_model_sets(models, tool, name, dim):
    """As many as dim sets (at most 256) are a target; one more is a
    ValueError with the halvo program's reason."""
    most = min(dim, 256)
    with halvo.Model(models[name]) as model:
        assert model.search(SEED, most, count=10, threads=1) is None
        if most == 256:
            return
        with pytest.raises(ValueError) as caught:
            model.search(SEED, most + 1, count=10, threads=1)
    refused = subprocess.run([str(tool.path), "search", str(models[name]), "--seed", SEED.hex(),
                              "--zero-bits", str(most + 1)], capture_output=True, text=True,
                             timeout=60)
    assert refused.returncode == 2
    reason = refused.stderr.splitlines()[0].split("--zero-bits ", 1)[1]
    assert str(caught.value) == f"zero_bits {reason}"


@pytest.mark.parametrize("case, seed, error", SEED_CASES, ids=[c[0] for c in SEED_CASES])
def test_bad_seed(small, case, seed, error):
    for name, call in calls_with_seed(small).items():
        with pytest.raises(error, match="seed"):
            call(seed)


@pytest.mark.parametrize("case, nonce, error", NONCE_CASES, ids=[c[0] for c in NONCE_CASES])
def test_bad_nonce(small, case, nonce, error):
    for name, call in calls_with_nonce(small).items():
        with pytest.raises(error):
            call(nonce)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda m: m.digests(SEED, 0, -1), ValueError),
        (lambda m: m.digests(SEED, 1, 2**32), ValueError),
        (lambda m: m.digests(SEED, 2**32 - 1, 2), ValueError),
        (lambda m: m.digests(SEED, 0, 1.5), TypeError),
        (lambda m: m.digests(SEED, 0, 1, threads=0), ValueError),
        (lambda m: m.digests(SEED, 0, 1, threads=1025), ValueError),
        (lambda m: m.verify(SEED, 0, bytes(31)), ValueError),
        (lambda m: m.verify(SEED, 0, "0" * 64), TypeError),
        (lambda m: m.search(SEED, -1, count=1000), ValueError),
        (lambda m: m.search(SEED, 257, count=1000), ValueError),
        (lambda m: m.search(SEED, 8.0), TypeError),
        (lambda m: m.search(SEED, 1, start=10, count=2**32 - 9), ValueError),
        (lambda m: m.search(SEED, 1, count=-1), ValueError),
        (lambda m: m.search(SEED, 1, threads=-3), ValueError),
        (lambda m: m.search(SEED, 1, threads="4"), TypeError),
        (lambda m: m.verify_many(SEED, [1, 2], [D]), ValueError),
        (lambda m: m.verify_many([SEED], [1, 2], [D, D]), ValueError),
        (lambda m: m.verify_many(SEED, [1], np.zeros((1, 31), np.uint8)), ValueError),
        (lambda m: m.verify_many(SEED, [1], np.zeros((1, 32), np.int16)), TypeError),
        (lambda m: m.verify_many(SEED, [1], np.zeros((1, 2, 32), np.uint8)), ValueError),
        (lambda m: m.verify_many(SEED, [1], [bytes(31)]), ValueError),
        (lambda m: m.verify_many(SEED, [1], "a" * 32), TypeError),
        (lambda m: m.verify_many(SEED, [1], 5), TypeError),
        (lambda m: m.verify_many(np.zeros((1, 32), np.float32), [1], [D]), TypeError),
        (lambda m: m.verify_many(bytes(31), [1], [D]), ValueError),
        (lambda m: m.verify_many(SEED, [[1]], [D]), TypeError),
        (lambda m: m.verify_many(SEED, np.array([[1]]), [D]), ValueError),
        (lambda m: m.verify_many(SEED, 1, [D]), TypeError),
        (lambda m: m.verify_many(SEED, [1, True], [D, D]), TypeError),
        (lambda m: m.verify_many(SEED, np.array([True]), [D]), TypeError),
        (lambda m: m.verify_many(SEED, [1] * 10, bytes(320)), ValueError),
        (lambda m: m.digests(SEED, 0, 1, threads=True), TypeError),
        (lambda m: m.search(SEED, True, count=1), TypeError),
        (lambda m: m.search(SEED, 1, count=1, threads=False), TypeError),
        (lambda m: m.verify_many(SEED, [1.0], [D]), TypeError),
        (lambda m: m.verify_many(SEED, ["1"], [D]), TypeError),
        (lambda m: m.verify_many(SEED, [True], [D]), TypeError),
        (lambda m: m.verify_many(SEED, np.array([2**32], np.uint64), [D]), ValueError),
        (lambda m: m.verify_many(SEED, np.array([-1], np.int8), [D]), ValueError),
        (lambda m: m.verify_many(SEED, [2**80], [D]), ValueError),
        (lambda m: m.verify_many(SEED, "12", [D, D]), TypeError),
    ],
)
def test_bad_argument(small, call, error):
    with pytest.raises(error):
        call(small)


def test_refusals_say_what_was_given(small):
    for call, words in (
        (lambda: small.verify_many(SEED, [1] * 10, bytes(320)),
         "one bytes-like object of 320 bytes"),
        (lambda: small.digest(memoryview(np.zeros(16, np.int16)), 0),
         "2-byte items (format 'h')"),
        (lambda: small.digest(SEED, True), "nonce must be an integer, not bool"),
        (lambda: small.verify_many(SEED, [0, 1.5], [D, D]),
         "nonces item must be an integer, not float"),
    ):
        with pytest.raises((TypeError, ValueError), match=re.escape(words)):
            call()


def test_seeds_and_digests_of_every_accepted_kind(small):
    """Non-contiguous buffers are copied; int8 is read as uint8; nonces may
    come from any iterable."""
    seed = bytes(range(32))
    digest = small.digest(seed, 9)
    strided = np.frombuffer(bytes(range(64)), np.uint8)[::2]
    assert small.digest(memoryview(bytes(range(64)))[::2], 9) == small.digest(bytes(strided), 9)
    assert small.digest(np.frombuffer(seed, np.int8), 9) == digest
    as_int8 = np.frombuffer(digest, np.int8).reshape(1, 32)
    rows = np.zeros((1, 64), np.uint8)
    rows[0, ::2] = np.frombuffer(digest, np.uint8)
    for digests in (as_int8, rows[:, ::2], [memoryview(digest)], (d for d in [digest])):
        assert small.verify_many(seed, [9], digests).tolist() == [True]
    for nonces in (range(9, 10), iter([9]), (n for n in [9]), {9: 0}, np.array([9], np.int8)):
        assert small.verify_many(np.frombuffer(seed, np.int8), nonces, [digest]).tolist() == [True]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: halvo.expand(SEED, 0, 63), ValueError),
        (lambda: halvo.expand(SEED, 0, -64), ValueError),
        (lambda: halvo.expand(SEED, 0, 2**31), ValueError),
        (lambda: halvo.fnv64("text"), TypeError),
        (lambda: halvo.fnv64(None), TypeError),
        (lambda: halvo.fnv64(np.zeros((4, 4), np.uint8)[:, ::2]), TypeError),
        (lambda: halvo.variant(batched="yes"), TypeError),
    ],
)
def test_bad_module_argument(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize(
    "args, error, words",
    [
        ((0, 64, 1), ValueError, "layers"),
        ((1, 0, 1), ValueError, "dim"),
        ((1, 65, 1), ValueError, "multiple of 64"),
        ((1, 64, 0), ValueError, "hidden"),
        ((2**31, 64, 1), ValueError, "layers"),
        ((1, 64, 1, -1), ValueError, "seed"),
        ((1, 64, 1, 2**64), ValueError, "seed"),
        ((1.0, 64, 1), TypeError, "layers"),
        ((2**31 - 1, 2**31 - 64, 2**31 - 1), ValueError, "more than 64 bits"),
    ],
)
def test_generate_refuses_bad_dimensions(tmp_path, args, error, words):
    with pytest.raises(error, match=words):
        halvo.generate(tmp_path / "m.hlvo", *args)
    assert list(tmp_path.iterdir()) == []


def test_generate_keeps_an_existing_file(tmp_path):
    path = tmp_path / "m.hlvo"
    path.write_bytes(b"keep")
    with pytest.raises(OSError, match="exists"):
        halvo.generate(path, 1, 64, 1)
    assert path.read_bytes() == b"keep"
    halvo.generate(path, 1, 64, 1, force=True)
    with halvo.Model(path) as model:
        assert model.size == 408


def test_generate_into_a_missing_directory(tmp_path):
    with pytest.raises(OSError, match="cannot create"):
        halvo.generate(tmp_path / "no" / "m.hlvo", 1, 64, 1)


def test_use_after_close_raises(models):
    model = halvo.Model(models["small"])
    digest = model.digest(SEED, 0)
    model.close()
    model.close()
    assert model.closed
    for call in (
        lambda: model.digest(SEED, 0),
        lambda: model.digests(SEED, 0, 100),
        lambda: model.verify(SEED, 0, digest),
        lambda: model.verify_many(SEED, [0], [digest]),
        lambda: model.search(SEED, 4),
        lambda: model.__enter__(),
    ):
        with pytest.raises(ValueError, match="closed"):
            call()
    assert (model.layers, model.dim, model.hidden) == (2, 64, 32)
    assert "(closed)" in repr(model)


def test_context_manager_closes_on_an_exception(models):
    with pytest.raises(KeyError):
        with halvo.Model(models["small"]) as model:
            assert not model.closed
            raise KeyError
    assert model.closed


def test_attributes_are_read_only(small):
    for name in ("layers", "dim", "hidden", "size", "fingerprint", "path", "closed"):
        with pytest.raises(AttributeError):
            setattr(small, name, 1)


def test_paths_of_every_kind(models):
    path = models["small"]
    for given in (str(path), os.fsencode(path), pathlib.PurePosixPath(path)):
        with halvo.Model(given) as model:
            assert model.path == os.fspath(given)
