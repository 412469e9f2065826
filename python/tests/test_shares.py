"""Checking shares as a pool does: the zero-bit count, the difficulty on
every verify, the per-share verdicts of check_shares and the batching
Verifier with its futures."""

import asyncio
import json
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import halvo
from conftest import SEED

# Every wait in this file is bounded: a lost answer fails, never hangs.
TIMEOUT = 60
# Long enough that no batch leaves by its delay while a test runs.
NEVER = 3600


def little_endian_zero_bits(digest):
    """The count by its definition: the trailing zero bits of the digest
    read as a little-endian integer."""
    value = int.from_bytes(digest, "little")
    return 256 if value == 0 else (value & -value).bit_length() - 1


def share_hits(model, bits, count=5):
    """count nonces whose digests have exactly `bits` zero bits."""
    digests = model.digests(SEED, 0, 1 << 14)
    nonces = [n for n in range(len(digests)) if halvo.zero_bits(digests[n]) == bits]
    assert len(nonces) >= count
    return [(n, bytes(digests[n])) for n in nonces[:count]]


@pytest.mark.parametrize(
    "hex_digest,bits",
    [
        ("00e0ca" + "00" * 29, 13),
        ("01" + "00" * 31, 0),
        ("80" + "00" * 31, 7),
        ("0080" + "00" * 30, 15),
        ("00" * 31 + "01", 248),
        ("00" * 31 + "80", 255),
        ("00" * 32, 256),
    ],
)
def test_zero_bits_count_from_bit_0_of_byte_0(hex_digest, bits):
    digest = bytes.fromhex(hex_digest)
    assert halvo.zero_bits(digest) == bits == little_endian_zero_bits(digest)
    assert halvo.zero_bits(bytearray(digest)) == halvo.zero_bits(np.frombuffer(digest, np.uint8))


def test_zero_bits_is_what_search_counts(small):
    digests = small.digests(SEED, 0, 1 << 14)
    counts = [halvo.zero_bits(d) for d in digests]
    assert counts == [little_endian_zero_bits(bytes(d)) for d in digests]
    found = 0
    for k in range(0, 16):
        hit = small.search(SEED, k, count=1 << 14)
        if hit is None:
            assert max(counts) < k
        else:
            found += 1
            assert counts[hit] >= k and all(c < k for c in counts[:hit])
    assert found >= 8


@pytest.mark.parametrize("value,error", [(b"x" * 31, ValueError), ("00" * 32, TypeError), (None, TypeError)])
def test_zero_bits_refuses_what_is_not_a_digest(value, error):
    with pytest.raises(error):
        halvo.zero_bits(value)


def test_verify_asks_for_the_zero_bits(small):
    for nonce, digest in share_hits(small, 3, count=2):
        assert small.verify(SEED, nonce, digest)
        assert small.verify(SEED, nonce, digest, zero_bits=3)
        assert not small.verify(SEED, nonce, digest, zero_bits=4)
        wrong = bytes([digest[0] ^ 0x80]) + digest[1:]
        assert not small.verify(SEED, nonce, wrong)
        assert not small.verify(SEED, nonce, wrong, zero_bits=0)


def test_verify_many_asks_for_the_zero_bits_on_every_path(small):
    hits = share_hits(small, 3, count=5) + share_hits(small, 6, count=5)
    # One share (one at a time), a few, and more than a batch (batched).
    for repeat in (1, 2, 15):
        shares = (hits * repeat)[: max(1, len(hits) * repeat - 3)] if repeat > 1 else hits[:1]
        nonces = [n for n, _ in shares]
        digests = [d for _, d in shares]
        digests[-1] = bytes(32)  # a wrong digest whatever the count asked
        for k in (0, 3, 4, 6, 7):
            expected = [halvo.zero_bits(d) >= k for d in digests]
            expected[-1] = False
            got = small.verify_many(SEED, nonces, digests, zero_bits=k)
            assert got.tolist() == expected
            assert small.verify_many(SEED, nonces, digests, zero_bits=k, threads=3).tolist() == expected


@pytest.mark.parametrize("zero_bits,error", [(-1, ValueError), (257, ValueError), (True, TypeError), (1.0, TypeError)])
def test_every_verify_refuses_a_bad_zero_bits(small, zero_bits, error):
    nonce, digest = share_hits(small, 3, count=1)[0]
    calls = [
        lambda: small.verify(SEED, nonce, digest, zero_bits=zero_bits),
        lambda: small.verify_many(SEED, [nonce], [digest], zero_bits=zero_bits),
        lambda: small.check_shares(SEED, [nonce], [digest], zero_bits=zero_bits),
    ]
    with small.verifier() as v:
        calls.append(lambda: v.submit(SEED, nonce, digest, zero_bits=zero_bits))
        for call in calls:
            with pytest.raises(error, match="zero_bits"):
                call()


def test_check_shares_gives_each_share_its_verdict(small):
    (n3, d3), (m3, e3) = share_hits(small, 3, count=2)
    wrong = bytes([d3[0] ^ 1]) + d3[1:]
    seeds = [SEED, SEED, SEED, SEED, b"short", SEED, SEED, SEED]
    nonces = [n3, n3, n3, m3, n3, -1, 2**32, n3]
    digests = [d3, wrong, d3, e3, d3, d3, d3, "not bytes"]
    accepted = halvo.ShareSet()
    got = small.check_shares(seeds, nonces, digests, zero_bits=3, accepted=accepted)
    assert [r.result for r in got] == ["ok", "mismatch", "duplicate", "ok", "error", "error", "error", "error"]
    assert [bool(r) for r in got] == [True, False, False, True, False, False, False, False]
    assert [r.zero_bits for r in got] == [3, None, 3, 3, None, None, None, None]
    assert got[4].error == "seed must be 32 bytes long, not 5"
    assert got[5].error == "nonce must be from 0 to 4294967295, not -1"
    assert got[6].error == "nonce must be from 0 to 4294967295, not 4294967296"
    assert got[7].error == "digest must be a bytes-like object of 32 bytes, not str"
    assert all(r.error is None for r in got[:4])
    # The same shares again: those accepted are duplicates now.
    again = small.check_shares(SEED, [n3, m3], [d3, e3], zero_bits=4, accepted=accepted)
    assert [r.result for r in again] == ["too_few_zero_bits", "too_few_zero_bits"]
    assert [r.result for r in small.check_shares(SEED, [n3, m3], [d3, e3], accepted=accepted)] == [
        "duplicate",
        "duplicate",
    ]
    # No set, no duplicates.
    assert [r.result for r in small.check_shares(SEED, [n3, n3], [d3, d3])] == ["ok", "ok"]


def test_a_full_seed_and_a_dropped_one(small):
    (a, da), (b, db) = share_hits(small, 3, count=2)
    other = bytes(range(1, 33))
    c = small.search(other, 0)
    dc = small.digest(other, c)
    accepted = halvo.ShareSet(max_seeds=1, max_nonces=1)
    assert accepted.max_bytes >= accepted.bytes == 0
    results = small.check_shares([SEED, SEED, SEED], [a, b, a], [da, db, da], accepted=accepted)
    assert [r.result for r in results] == ["ok", "seed_full", "duplicate"]
    assert 0 < accepted.bytes <= accepted.max_bytes
    # A new seed drops the first: its share is new again.
    assert small.check_shares(other, [c], [dc], accepted=accepted)[0].result == "ok"
    assert small.check_shares(SEED, [a], [da], accepted=accepted)[0].result == "ok"
    accepted.forget(SEED)
    assert small.check_shares(SEED, [a], [da], accepted=accepted)[0].result == "ok"
    accepted.clear()
    assert accepted.bytes == 0
    with pytest.raises(TypeError, match="ShareSet"):
        small.check_shares(SEED, [a], [da], accepted=set())
    with pytest.raises(ValueError, match="max_seeds"):
        halvo.ShareSet(max_seeds=0)


def test_check_shares_columns_as_verify_many_takes_them(small):
    digests = small.digests(SEED, 0, 300)
    digests[7, 0] ^= 1
    nonces = np.arange(300, dtype=np.uint32)
    expected = small.verify_many(SEED, nonces, digests, zero_bits=2).tolist()
    seeds = np.tile(np.frombuffer(SEED, np.uint8), (300, 1))
    for seed_column in (SEED, seeds, list(map(bytes, seeds))):
        for threads in (1, 3):
            got = small.check_shares(seed_column, nonces, digests, zero_bits=2, threads=threads)
            assert [bool(r) for r in got] == expected
            assert got[7].result == "mismatch"
    # An out-of-range nonce of an array costs its own share only.
    wide = np.arange(5, dtype=np.int64)
    wide[2] = -3
    got = small.check_shares(SEED, wide, digests[:5])
    assert [r.result for r in got] == ["ok", "ok", "error", "ok", "ok"]
    assert small.check_shares(SEED, [], []) == []


@pytest.mark.parametrize(
    "seeds,nonces,digests,error",
    [
        (SEED, [1, 2], [bytes(32)], ValueError),
        ([SEED], [1, 2], [bytes(32)] * 2, ValueError),
        (SEED, 5, [bytes(32)], TypeError),
        (SEED, [1], "00" * 32, TypeError),
        (np.zeros((1, 31), np.uint8), [1], [bytes(32)], ValueError),
    ],
)
def test_check_shares_refuses_columns_that_do_not_fit(small, seeds, nonces, digests, error):
    with pytest.raises(error):
        small.check_shares(seeds, nonces, digests)


def test_check_shares_says_what_the_tool_says(small, tool, tmp_path):
    digests = small.digests(SEED, 0, 40)
    for n in range(0, 40, 7):
        digests[n, 5] ^= 0x10
    lines = [f"{SEED.hex()} {n} {bytes(digests[n]).hex()}" for n in range(40)]
    batch = tmp_path / "shares.txt"
    batch.write_text("\n".join(lines) + "\n")
    out = tool.run("verify", small.path, "--batch", batch, "--zero-bits", 2, "--json", status=1)
    said = [json.loads(line) for line in out.splitlines()]
    got = small.check_shares(SEED, range(40), digests, zero_bits=2)
    assert [r.result for r in got] == [s["result"] for s in said]
    assert [r.zero_bits for r in got if r.result == "too_few_zero_bits"] == [
        s["zero_bits"] for s in said if s["result"] == "too_few_zero_bits"
    ]


def answers(futures):
    return [f.result(timeout=TIMEOUT) for f in futures]


def test_shares_that_arrive_together_share_a_pass(small):
    hits = share_hits(small, 3, count=5)
    with small.verifier(max_delay=NEVER, max_batch=8) as v:
        futures = [v.submit(SEED, n, d) for n, d in hits]
        futures.append(v.submit(SEED, hits[0][0], bytes(32)))
        futures.append(v.submit(SEED, hits[1][0], hits[1][1], zero_bits=4))
        futures.append(v.submit(SEED, hits[2][0], hits[2][1], zero_bits=3))
        results = answers(futures)
        assert v.batches == 1 and v.shares_checked == 8
    assert [r.result for r in results] == ["ok"] * 5 + ["mismatch", "too_few_zero_bits", "ok"]
    assert results[6].zero_bits == 3


def test_a_lone_share_is_answered_after_the_delay(small):
    nonce, digest = share_hits(small, 3, count=1)[0]
    with small.verifier(max_delay=0.02, max_batch=64) as v:
        assert v.submit(SEED, nonce, digest).result(timeout=TIMEOUT).result == "ok"
        assert (v.batches, v.shares_checked) == (1, 1)


def closed_within_bound(verifier, cancel=False):
    closer = threading.Thread(target=verifier.close, args=(cancel,))
    closer.start()
    closer.join(TIMEOUT)
    assert not closer.is_alive(), "close() did not return"


def test_close_answers_or_cancels_the_shares_in_flight(small):
    hits = share_hits(small, 3, count=3)
    v = small.verifier(max_delay=NEVER, max_batch=64)
    futures = [v.submit(SEED, n, d) for n, d in hits]
    closed_within_bound(v)
    assert v.closed and [r.result for r in answers(futures)] == ["ok"] * 3
    assert v.batches == 1
    with pytest.raises(RuntimeError, match="closed"):
        v.submit(SEED, *hits[0])
    closed_within_bound(v)  # again: nothing more

    v = small.verifier(max_delay=NEVER, max_batch=64)
    futures = [v.submit(SEED, n, d) for n, d in hits]
    assert not any(f.cancel() for f in futures)  # running from the start
    closed_within_bound(v, cancel=True)
    for f in futures:
        with pytest.raises(RuntimeError, match="closed"):
            f.result(timeout=TIMEOUT)
    assert v.batches == 0


def test_a_failing_batch_fails_its_own_shares(models):
    model = halvo.Model(models["small"])
    hits = share_hits(model, 3, count=4)
    with model.verifier(max_delay=NEVER, max_batch=2) as v:
        first = [v.submit(SEED, n, d) for n, d in hits[:2]]
        assert [r.result for r in answers(first)] == ["ok", "ok"]
        model.close()
        later = [v.submit(SEED, n, d) for n, d in hits[2:]]
        for f in later:
            with pytest.raises(ValueError, match="closed"):
                f.result(timeout=TIMEOUT)
        assert [r.result for r in answers(first)] == ["ok", "ok"]
        assert v.batches == 2
    with pytest.raises(ValueError, match="closed"):
        model.verifier()


def test_averify_under_asyncio(small):
    hits = share_hits(small, 3, count=5)
    accepted = halvo.ShareSet()

    async def main(v):
        shares = [v.averify(SEED, n, d, zero_bits=3) for n, d in hits]
        shares.append(v.averify(SEED, hits[0][0], hits[0][1]))
        return await asyncio.wait_for(asyncio.gather(*shares), TIMEOUT)

    with small.verifier(max_delay=NEVER, max_batch=6, accepted=accepted) as v:
        results = asyncio.run(main(v))
        assert v.batches == 1
    assert [r.result for r in results] == ["ok"] * 5 + ["duplicate"]


def test_averify_cancelled_or_without_a_loop(small):
    (a, da), (b, db) = share_hits(small, 3, count=2)

    async def main(v):
        dropped = v.averify(SEED, a, da)
        kept = v.averify(SEED, b, db)
        dropped.cancel()
        return await asyncio.wait_for(kept, TIMEOUT), dropped.cancelled()

    with small.verifier(max_delay=NEVER, max_batch=2) as v:
        assert asyncio.run(main(v)) == (("ok", 3, None), True)
        assert v.shares_checked == 2  # the cancelled share was checked all the same
        with pytest.raises(RuntimeError, match="event loop"):
            v.averify(SEED, a, da)


def test_many_threads_submitting_at_once(small):
    digests = small.digests(SEED, 0, 400)
    digests[::9, 0] ^= 1
    expected = small.verify_many(SEED, range(400), digests).tolist()
    with small.verifier(max_delay=0.001, max_batch=16, threads=3) as v:
        futures = [None] * 400

        def submit(t):
            for n in range(t, 400, 8):
                futures[n] = v.submit(SEED, n, digests[n])

        submitters = [threading.Thread(target=submit, args=(t,)) for t in range(8)]
        for s in submitters:
            s.start()
        for s in submitters:
            s.join(TIMEOUT)
        assert [bool(r) for r in answers(futures)] == expected
        assert v.shares_checked == 400


def test_close_from_an_answer_is_refused(small):
    (a, da), (b, db) = share_hits(small, 3, count=2)
    refused = []
    with small.verifier(max_delay=NEVER, max_batch=2) as v:

        def on_answer(future):
            try:
                v.close()
            except RuntimeError as e:
                refused.append(str(e))

        first = v.submit(SEED, a, da)
        first.add_done_callback(on_answer)
        # The batch leaves with the second share: both are answered on the
        # verifier's thread.
        second = v.submit(SEED, b, db)
        assert first.result(timeout=TIMEOUT) and second.result(timeout=TIMEOUT)
        assert not v.closed
    assert refused == ["close() from a share's answer would wait for itself; close the verifier elsewhere"]


def run_python(body):
    script = "import halvo, sys\n" + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=TIMEOUT)


def test_interpreter_exit_answers_what_is_left_open(models):
    # A verifier never closed, with a share waiting for a delay that never
    # comes, and one dropped by its own share's answer: the interpreter
    # exits, every share answered.
    done = run_python(f"""
        model = halvo.Model({str(models["small"])!r})
        seed = bytes(range(32))
        nonce = model.search(seed, 2)
        digest = model.digest(seed, nonce)
        left = model.verifier(max_delay={NEVER})
        left.submit(seed, nonce, digest).add_done_callback(lambda f: print("left", f.result().result))

        import threading
        cleared = threading.Event()
        holder = [model.verifier(max_delay={NEVER}, max_batch=2)]
        first = holder[0].submit(seed, nonce, digest)
        first.add_done_callback(lambda f: (holder.clear(), cleared.set()))
        second = holder[0].submit(seed, nonce, digest)
        cleared.wait({TIMEOUT})
        print("dropped", first.result({TIMEOUT}).result, second.result({TIMEOUT}).result, holder)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["dropped ok ok []", "left ok"], done.stderr


@pytest.mark.parametrize(
    "options,error",
    [
        ({"max_delay": -1}, ValueError),
        ({"max_delay": "1"}, TypeError),
        ({"max_delay": float("nan")}, ValueError),
        ({"max_batch": 0}, ValueError),
        ({"threads": 0}, ValueError),
        ({"accepted": 1}, TypeError),
    ],
)
def test_verifier_refuses_bad_options(small, options, error):
    with pytest.raises(error):
        small.verifier(**options)
