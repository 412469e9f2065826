"""The package gives what the C library and the halvo program give on the
same inputs."""

import filecmp
import pickle

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import halvo
from conftest import SEED

LAST = 2**32 - 1
SEEDS = [bytes(32), SEED, bytes([0xFF] * 32)]


@pytest.mark.parametrize("name", ["tiny", "small", "wide"])
def test_digest_is_the_librarys(models, library, name):
    with halvo.Model(models[name]) as model:
        for seed in SEEDS:
            for nonce in (0, 1, 1000, LAST):
                assert model.digest(seed, nonce) == library.digest(models[name], seed, nonce)


@pytest.mark.parametrize(
    "start, count",
    [(0, 1), (0, 31), (5, 33), (1000, 257), (LAST - 40, 41), (LAST, 1), (7, 0)],
)
@pytest.mark.parametrize("threads", [1, 3])
def test_digests_are_digest_of_each_nonce(small, start, count, threads):
    out = small.digests(SEED, start, count, threads=threads)
    assert out.shape == (count, 32) and out.dtype == np.uint8 and out.flags.c_contiguous
    assert [bytes(row) for row in out] == [small.digest(SEED, start + i) for i in range(count)]


def test_digests_accept_every_bytes_like_seed(small):
    expected = small.digest(SEED, 9)
    for seed in (SEED, bytearray(SEED), memoryview(SEED), np.frombuffer(SEED, np.uint8)):
        assert bytes(small.digests(seed, 9, 1)[0]) == expected
        assert small.digest(seed, 9) == expected
    assert small.digest(SEED, np.uint32(9)) == expected


def test_hash_of_the_tool(models, tool):
    with halvo.Model(models["wide"]) as model:
        lines = tool.run(
            "hash", models["wide"], "--seed", SEED.hex(), "--nonce", 4000, "--count", 70
        )
        out = model.digests(SEED, 4000, 70)
        assert lines.splitlines() == [f"{4000 + i} {bytes(out[i]).hex()}" for i in range(70)]


@pytest.mark.parametrize(
    "zero_bits, start, threads",
    [(0, 0, 1), (1, 17, 2), (8, 0, 1), (8, 0, 16), (11, 1000, 4), (12, LAST - 2000, 3)],
)
def test_search_finds_what_the_tool_finds(models, tool, zero_bits, start, threads):
    args = ["search", models["small"], "--seed", SEED.hex(), "--zero-bits", zero_bits]
    args += ["--start", start, "--threads", threads]
    with halvo.Model(models["small"]) as model:
        found = model.search(SEED, zero_bits, start=start, threads=threads)
        if found is None:
            tool.run(*args, status=1)
        else:
            assert tool.run(*args) == f"{found} {model.digest(SEED, found).hex()}\n"


def test_search_stops_at_the_end_of_its_range(small):
    found = small.search(SEED, 10)
    assert small.search(SEED, 10, count=found) is None
    assert small.search(SEED, 10, count=found + 1) == found
    assert small.search(SEED, 10, start=found, count=1) == found
    assert small.search(SEED, 10, start=found + 1, count=0) is None
    for nonce in range(found):
        assert int.from_bytes(small.digest(SEED, nonce)[:2], "little") & 0x3FF != 0


@pytest.mark.parametrize("name, zero_bits", [("small", 0), ("small", 3), ("small", 8),
                                             ("small", 9), ("small", 16), ("small", 64),
                                             ("wide", 255), ("wide", 256)])
def test_search_reads_digest_bits_low_first(models, name, zero_bits):
    """Against the rule written with Python integers: bit k of the digest
    is bit k % 8 of byte k // 8."""
    with halvo.Model(models[name]) as model:
        rows = model.digests(SEED, 0, 3000)
        values = [int.from_bytes(bytes(row), "little") for row in rows]
        mask = (1 << zero_bits) - 1
        expected = next((n for n, v in enumerate(values) if v & mask == 0), None)
        assert model.search(SEED, zero_bits, count=3000, threads=2) == expected


def test_verify(small):
    digest = small.digest(SEED, 5)
    assert small.verify(SEED, 5, digest)
    assert not small.verify(SEED, 6, digest)
    flipped = bytes([digest[0] ^ 0x80]) + digest[1:]
    assert not small.verify(SEED, 5, flipped)


pairs = st.lists(
    st.tuples(st.sampled_from(SEEDS), st.integers(0, LAST), st.booleans()), max_size=80
)


@settings(max_examples=60, deadline=None)
@given(pairs=pairs, runs=st.lists(st.integers(0, LAST - 40), max_size=3))
def test_verify_many_checks_each_pair(models, pairs, runs):
    """Any mix of seeds and nonces, with runs of consecutive nonces of one
    seed among them (which go through the batched evaluator), and some
    digests spoiled by one bit."""
    for first in runs:
        pairs = pairs + [(SEED, first + i, i % 7 == 3) for i in range(40)]
    with halvo.Model(models["small"]) as model:
        digests = np.zeros((len(pairs), 32), np.uint8)
        for i, (seed, nonce, spoil) in enumerate(pairs):
            digests[i] = np.frombuffer(model.digest(seed, nonce), np.uint8)
            if spoil:
                digests[i, i % 32] ^= 1 << (i % 8)
        seeds = np.array([np.frombuffer(seed, np.uint8) for seed, _, _ in pairs], np.uint8)
        nonces = [nonce for _, nonce, _ in pairs]
        expected = [not spoil for _, _, spoil in pairs]
        for threads in (1, 4):
            ok = model.verify_many(seeds.reshape(-1, 32), nonces, digests, threads=threads)
            assert ok.dtype == np.bool_ and ok.tolist() == expected


def test_verify_many_takes_one_seed_and_sequences(small):
    nonces = np.array([3, 4, 5, 90], np.uint64)
    digests = [small.digest(SEED, int(n)) for n in nonces]
    digests[2] = bytes(32)
    expected = [True, True, False, True]
    assert small.verify_many(SEED, nonces, digests).tolist() == expected
    assert small.verify_many([SEED] * 4, list(nonces), digests).tolist() == expected
    assert small.verify_many(np.zeros((0, 32), np.uint8), [], []).shape == (0,)


def test_verify_many_takes_arrays_that_were_pickled(small):
    """A pickled array (as Dask sends one) has a dtype object of its own."""
    seeds = pickle.loads(pickle.dumps(np.frombuffer(SEED, np.uint8).reshape(1, 32).copy()))
    digests = pickle.loads(pickle.dumps(np.frombuffer(small.digest(SEED, 9), np.uint8)[None]))
    assert small.verify_many(seeds, [9], digests).tolist() == [True]


@pytest.mark.parametrize("count", [0, 64, 320, 4096])
def test_expand_is_the_librarys(library, count):
    for seed in SEEDS:
        out = halvo.expand(seed, 77, count)
        assert out.dtype == np.int16 and out.tolist() == library.expand(seed, 77, count)
        assert set(out.tolist()) <= {-1, 1}


@pytest.mark.parametrize("length", [0, 7, 8, 9, 408, 1001])
def test_fnv64_is_the_librarys(library, length):
    data = bytes((i * 37) & 0xFF for i in range(length))
    assert halvo.fnv64(data) == library.fnv64(data)
    assert halvo.fnv64(bytearray(data)) == halvo.fnv64(memoryview(data)) == library.fnv64(data)


def test_attributes_are_those_of_the_file(models, tool):
    path = models["wide"]
    with halvo.Model(path) as model:
        assert (model.layers, model.dim, model.hidden) == (3, 320, 48)
        assert model.size == 24 + 6 * 3 * 320 * 48 == path.stat().st_size
        assert model.fingerprint == halvo.fnv64(path.read_bytes())
        info = tool.run("info", path)
        assert f"fingerprint  {model.fingerprint:016x}" in info
        assert f"variant      {halvo.variant()}" in info
        assert model.path == str(path)
        text = repr(model)
    shape = f"3 layers, dim 320, hidden 48, fingerprint {model.fingerprint:016x}"
    assert text == f"<halvo.Model {str(path)!r}: {shape}>"
    with halvo.Model(models["tiny"]) as model:
        assert ": 1 layer, dim 64, hidden 1, fingerprint " in repr(model)


@pytest.mark.parametrize(
    "layers, dim, hidden, seed",
    [(1, 64, 1, 0), (2, 128, 7, 1), (1, 64, 3, 0xFFFFFFFFFFFFFFFF), (1, 64, 1000, 0x1234)],
)
def test_generate_writes_what_the_tool_writes(tmp_path, tool, layers, dim, hidden, seed):
    ours, theirs = tmp_path / "ours.hlvo", tmp_path / "theirs.hlvo"
    halvo.generate(ours, layers, dim, hidden, seed=seed)
    shape = ["--layers", layers, "--dim", dim, "--hidden", hidden]
    tool.run("gen", theirs, *shape, "--seed", f"{seed:x}")
    assert filecmp.cmp(ours, theirs, shallow=False)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ours.hlvo", "theirs.hlvo"]


def test_variant_names_a_kernel():
    assert halvo.variant() in {"x86-64-v4", "avx2", "baseline"}
    assert halvo.variant(batched=True) in {
        "x86-64-v4", "avx2", "baseline", "avx512-vnni", "avx-vnni"}
