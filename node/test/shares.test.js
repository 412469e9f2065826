'use strict';
// Shares checked as a pool checks them: the zero-bit count (the search's,
// byte and bit order), every verdict, the calls with a minimum of zero
// bits against the tool, and the verifier's batches, its close and its
// life beside the process.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { describe, it } = require('node:test');
const { halvo, packageDir, model, copyOf, bytes32, hex, tool, needsTool } = require('./support.js');

const seed = bytes32('shares');
const withBytes = (pairs) => {
  const d = Buffer.alloc(32);
  for (const [i, v] of pairs) d[i] = v;
  return d;
};

describe('zeroBits', () => {
  it('counts from bit 0 of byte 0 upward', () => {
    const cases = [
      [Buffer.from('00e0ca' + '00'.repeat(29), 'hex'), 13],
      [withBytes([[0, 1]]), 0],
      [withBytes([[0, 0x80]]), 7],
      [withBytes([[1, 1]]), 8],
      [withBytes([[1, 0x80]]), 15],
      [withBytes([[31, 0x80]]), 255],
      [Buffer.alloc(32), 256],
    ];
    for (const [digest, bits] of cases) assert.equal(halvo.zeroBits(digest), bits, hex(digest));
    assert.throws(() => halvo.zeroBits(Buffer.alloc(31)), RangeError);
  });

  it('agrees with search on the same digests', async () => {
    const m = new halvo.Model(model('small'));
    for (const bits of [1, 3, 6, 9]) {
      const found = await m.search(seed, bits, { start: 0, count: 20000, threads: 2 });
      assert.notEqual(found, null);
      const digests = await m.digests(seed, 0, found + 1);
      for (let n = 0; n < found; n++) assert.ok(halvo.zeroBits(digests.subarray(32 * n, 32 * n + 32)) < bits);
      assert.ok(halvo.zeroBits(digests.subarray(32 * found)) >= bits);
    }
  });
});

// A share of each kind on one model: the digests' zero bits decide which
// minimum makes a good share too easy.
function fixture(m) {
  const nonces = [0, 1, 2, 3, 4, 5, 6, 7];
  const digests = nonces.map((n) => m.digest(seed, n));
  const bits = digests.map((d) => halvo.zeroBits(d));
  const min = Math.max(...bits);
  const hard = bits.indexOf(min);
  const easy = bits.findIndex((b) => b < min);
  assert.ok(easy >= 0, 'the fixture needs digests of different zero bits');
  return { digests, bits, min, hard, easy };
}

describe('a minimum of zero bits on every verify', () => {
  const m = new halvo.Model(model('small'));
  const f = fixture(m);
  const wrong = Buffer.from(f.digests[f.hard]);
  wrong[31] ^= 1;
  const cases = [
    ['the right digest, hard enough', f.hard, f.digests[f.hard], true],
    ['the right digest, too easy', f.easy, f.digests[f.easy], false],
    ['a wrong digest', f.hard, wrong, false],
  ];
  for (const [name, nonce, digest, expected] of cases) {
    it(name, async () => {
      const o = { zeroBits: f.min };
      assert.equal(m.verify(seed, nonce, digest, o), expected);
      assert.equal(await m.verifyAsync(seed, nonce, digest, o), expected);
      assert.deepEqual(await m.verifyMany([seed], [nonce], [digest], o), [expected]);
      assert.deepEqual(await m.verifyMany(seed, [nonce, nonce], [digest, digest], o), [expected, expected]);
      const v = m.verifier();
      try {
        assert.equal(await v.verify(seed, nonce, digest, o), expected);
      } finally {
        v.close();
      }
    });
  }

  it('without zeroBits the calls keep their behaviour', async () => {
    assert.equal(m.verify(seed, f.easy, f.digests[f.easy]), true);
    assert.equal(await m.verifyAsync(seed, f.easy, f.digests[f.easy]), true);
    assert.deepEqual(await m.verifyMany(seed, [f.easy], [f.digests[f.easy]]), [true]);
    // A malformed share still refuses a whole verifyMany.
    await assert.rejects(m.verifyMany([seed, Buffer.alloc(3)], [0, 1], [seed, seed]), RangeError);
    for (const bad of [-1, 257, 1.5, '3']) {
      assert.throws(() => m.verify(seed, 0, seed, { zeroBits: bad }));
      await assert.rejects(m.verifyAsync(seed, 0, seed, { zeroBits: bad }));
    }
  });
});

describe('checkShares', () => {
  const m = new halvo.Model(model('small'));
  const f = fixture(m);

  it('gives each share its own verdict', async () => {
    const set = new halvo.ShareSet({ maxNonces: 2 });
    const other = f.hard === 0 ? 1 : 0;
    const shares = [
      [seed, f.hard, f.digests[f.hard], { verdict: 'ok', zeroBits: f.min }],
      [seed, f.hard, f.digests[f.hard], { verdict: 'duplicate', zeroBits: f.min }],
      [seed, f.easy, f.digests[f.easy], { verdict: 'too_few_zero_bits', zeroBits: f.bits[f.easy] }],
      [seed, f.hard, f.digests[other], { verdict: 'mismatch' }],
      [Buffer.alloc(31), 0, f.digests[0], { verdict: 'error', reason: 'seeds[4] must be 32 bytes, not a Buffer of 31 bytes' }],
      [seed, 2 ** 32, f.digests[0], { verdict: 'error', reason: 'nonces[5] must be an integer from 0 to 4294967295, not a number (4294967296)' }],
      [seed, 0, 'ab', { verdict: 'error', reason: 'digests[6] must be 32 bytes, not a string ("ab")' }],
    ];
    const verdicts = await m.checkShares(shares.map((s) => s[0]), shares.map((s) => s[1]), shares.map((s) => s[2]),
      { zeroBits: f.min, duplicates: set });
    assert.deepEqual(verdicts, shares.map((s) => s[3]));
    // The set holds two nonces of a seed: a third good one finds no room.
    const others = [0, 1, 2, 3, 4, 5, 6, 7].filter((n) => n !== f.hard).slice(0, 2);
    const more = await m.checkShares(seed, others, others.map((n) => f.digests[n]), { duplicates: set });
    assert.deepEqual(more.map((v) => v.verdict), ['ok', 'seed_full']);
    set.forget(seed);
    assert.equal(set.bytes, 0);
    assert.ok(set.maxBytes > 0);
  });

  it('refuses a call whose lists do not match, not a share', async () => {
    await assert.rejects(m.checkShares(seed, [0, 1], Buffer.alloc(32)), RangeError);
    await assert.rejects(m.checkShares([seed], [0, 1], [seed, seed]), RangeError);
    await assert.rejects(m.checkShares(seed, 'x', [seed]), TypeError);
    await assert.rejects(m.checkShares(seed, [0], [seed], { duplicates: {} }), TypeError);
    assert.deepEqual(await m.checkShares(seed, [], []), []);
  });

  it('matches the tool line by line', needsTool, async () => {
    const file = model('small');
    const n = 300;
    const nonces = Array.from({ length: n }, (_, i) => i * 7);
    const digests = await m.digests(seed, 0, 7 * n);
    const claims = nonces.map((nonce, i) => {
      const d = Buffer.from(digests.subarray(32 * nonce, 32 * nonce + 32));
      if (i % 5 === 0) d[i % 32] ^= 0x10;
      return d;
    });
    const input = nonces.map((nonce, i) => `${hex(seed)} ${nonce} ${hex(claims[i])}\n`).join('');
    const batch = require('node:path').join(require('node:os').tmpdir(), `shares-${process.pid}.txt`);
    fs.writeFileSync(batch, input);
    let out;
    try {
      out = tool('verify', file, '--batch', batch, '--zero-bits', '2', '--json');
    } catch (e) {
      out = e.stdout; // status 1 when a line does not verify
    } finally {
      fs.rmSync(batch, { force: true });
    }
    const expected = out.trim().split('\n').map((line) => JSON.parse(line).result);
    // The same verdicts, spelled as the tool spells them.
    const verdicts = await m.checkShares(seed, nonces, claims, { zeroBits: 2, threads: 2 });
    assert.deepEqual(verdicts.map((v) => v.verdict), expected);
    assert.ok(expected.includes('ok') && expected.includes('mismatch') && expected.includes('too_few_zero_bits'));
  });
});

describe('the verifier', () => {
  const m = new halvo.Model(model('small'));
  const f = fixture(m);
  const share = (n) => [seed, n, f.digests[n]];

  it('checks the shares that arrive together in one pass', async () => {
    // A delay no test waits for: the batch leaves because it is full.
    const v = m.verifier({ maxDelayMs: 600000, maxBatch: 4 });
    try {
      const answers = await Promise.all([0, 1, 2, 3].map((n) => v.verify(...share(n))));
      assert.deepEqual(answers, [true, true, true, true]);
      assert.deepEqual(v.stats, { batches: 1, shares: 4 });
    } finally {
      v.close();
    }
  });

  it('sends the shares of one turn together and gives each its own verdict', async () => {
    const v = m.verifier({ maxDelayMs: 600000, maxBatch: 8 });
    try {
      const wrong = Buffer.from(f.digests[6]);
      wrong[0] ^= 1;
      const sent = [
        v.check(...share(0)),
        v.check(...share(1), { zeroBits: f.bits[1] + 1 }),
        v.check(seed, 6, wrong),
        v.verify(...share(2)),
        v.check(...share(3), { zeroBits: f.bits[3] }),
        v.check(...share(4)),
        v.check(...share(5), { zeroBits: 257 }), // refused before it is sent
        v.verify(...share(7)),
        v.verify(...share(0)),
      ];
      const settled = await Promise.allSettled(sent);
      assert.deepEqual(settled.slice(0, 6).map((x) => x.value), [
        { verdict: 'ok', zeroBits: f.bits[0] },
        { verdict: 'too_few_zero_bits', zeroBits: f.bits[1] },
        { verdict: 'mismatch' },
        true,
        { verdict: 'ok', zeroBits: f.bits[3] },
        { verdict: 'ok', zeroBits: f.bits[4] },
      ]);
      assert.equal(settled[6].status, 'rejected');
      assert.deepEqual(settled.slice(7).map((x) => x.value), [true, true]);
      // Eight shares of one turn: one full batch, no delay waited for.
      assert.deepEqual(v.stats, { batches: 1, shares: 8 });
    } finally {
      v.close();
    }
  });

  it('answers a lone share once the delay has passed', async () => {
    const v = m.verifier({ maxDelayMs: 20, maxBatch: 64 });
    try {
      assert.deepEqual(await v.check(...share(5)), { verdict: 'ok', zeroBits: f.bits[5] });
      assert.deepEqual(v.stats, { batches: 1, shares: 1 });
    } finally {
      v.close();
    }
  });

  it('on close answers every share in flight, or rejects them', async () => {
    // Lone shares wait for a delay no test waits for; a large request
    // leaves at once and takes them with it, so only the answering close
    // is given one.
    const answering = m.verifier({ maxDelayMs: 600000, maxBatch: 1000 });
    const pending = [0, 1, 2].map((n) => answering.verify(...share(n)));
    const many = answering.checkMany(seed, [3, 4], [f.digests[3], f.digests[4]]);
    answering.close();
    answering.close();
    assert.deepEqual(await Promise.all([...pending, many]),
      [true, true, true, [{ verdict: 'ok', zeroBits: f.bits[3] }, { verdict: 'ok', zeroBits: f.bits[4] }]]);

    const rejecting = m.verifier({ maxDelayMs: 600000, maxBatch: 1000 });
    const waiting = [0, 1, 2].map((n) => rejecting.verify(...share(n)));
    rejecting.close({ reject: true });
    const settled = await Promise.allSettled(waiting);
    assert.deepEqual(settled.map((x) => x.status), ['rejected', 'rejected', 'rejected']);
    assert.deepEqual(rejecting.stats, { batches: 0, shares: 0 });
    for (const v of [answering, rejecting])
      await assert.rejects(v.verify(...share(0)), (e) => e.code === 'HALVO_ERR_CLOSED');
  });

  it('reports duplicates and unreadable shares of a request on their own', async () => {
    const set = new halvo.ShareSet();
    const v = m.verifier({ maxDelayMs: 0, duplicates: set });
    try {
      assert.equal(await v.verify(...share(1)), true);
      assert.deepEqual(await v.check(...share(1)), { verdict: 'duplicate', zeroBits: f.bits[1] });
      const verdicts = await v.checkMany([seed, seed, seed], [1, 2, -1], [f.digests[1], f.digests[2], f.digests[3]]);
      assert.deepEqual(verdicts.map((x) => x.verdict), ['duplicate', 'ok', 'error']);
    } finally {
      v.close();
    }
  });

  it('rejects the batches that read a model cut short, not those before', async () => {
    const file = copyOf(model('medium'));
    const cut = new halvo.Model(file);
    const v = cut.verifier({ maxDelayMs: 0 });
    try {
      const d = cut.digest(seed, 1);
      assert.equal(await v.verify(seed, 1, d), true);
      fs.truncateSync(file, 1000);
      await assert.rejects(v.verify(seed, 1, d), (e) => e.code === 'HALVO_ERR_CHANGED' && e.path === file);
    } finally {
      v.close();
    }
  });

  it('keeps no process alive when idle and is closed with its environment', () => {
    const file = model('small');
    const scripts = [
      // Idle: the process ends on its own.
      `const v = new halvo.Model(${JSON.stringify(file)}).verifier(); v.verify(Buffer.alloc(32), 0, Buffer.alloc(32)).then(() => {});`,
      // Shares in flight in a worker that is terminated.
      `const { Worker } = require('node:worker_threads');
       const w = new Worker(${JSON.stringify(`const halvo = require(${JSON.stringify(packageDir)});
         const v = new halvo.Model(${JSON.stringify(file)}).verifier({ maxDelayMs: 600000 });
         for (let i = 0; i < 10; i++) v.verify(Buffer.alloc(32), i, Buffer.alloc(32));
         require('node:worker_threads').parentPort.postMessage('sent');`)}, { eval: true });
       w.on('message', () => w.terminate().then(() => console.log('terminated')));`,
    ];
    for (const [i, script] of scripts.entries()) {
      const r = spawnSync(process.execPath, ['-e', `const halvo = require(${JSON.stringify(packageDir)});\n${script}`],
        { encoding: 'utf8', timeout: 30000 });
      assert.equal(r.signal, null, `${script}\n${r.stderr}`);
      assert.equal(r.status, 0, r.stderr);
      if (i === 1) assert.equal(r.stdout, 'terminated\n');
    }
  });

  it('refuses options out of range', () => {
    for (const o of [{ maxDelayMs: -1 }, { maxBatch: 0 }, { threads: 0 }, { other: 1 }, { duplicates: 1 }])
      assert.throws(() => m.verifier(o), JSON.stringify(o));
  });
});
