'use strict';
// Every way of computing digests gives the tool's and the C library's.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { describe, it } = require('node:test');
const { halvo, model, scratch, bytes32, hex, tool, cDigests, needsTool, needsC } = require('./support.js');

// Pairs over several seeds, with the nonces at the ends of the range.
const pairs = [];
for (let i = 0; i < 150; i++) {
  const nonce = i === 0 ? 0 : i === 1 ? 0xffffffff : bytes32(`nonce ${i}`).readUInt32LE(0);
  pairs.push([bytes32(`seed ${i % 5}`), nonce]);
}

describe('digests equal the tool and the C library', () => {
  for (const name of ['tiny', 'small', 'medium']) {
    it(`on the ${name} model`, needsC, async () => {
      const file = model(name);
      const expected = cDigests(file, pairs);
      const m = new halvo.Model(file);
      assert.deepEqual(pairs.map(([s, n]) => hex(m.digest(s, n))), expected);
      assert.deepEqual(await Promise.all(pairs.map(([s, n]) => m.digestAsync(s, BigInt(n)).then(hex))), expected);
      assert.ok(pairs.every(([s, n], i) => m.verify(s, n, Buffer.from(expected[i], 'hex'))));
      const claimed = expected.map((d, i) => {
        const b = Buffer.from(d, 'hex');
        if (i % 3 === 0) b[i % 32] ^= 1 << (i % 8);
        return b;
      });
      const verdicts = expected.map((_, i) => i % 3 !== 0);
      for (const threads of [1, 4]) {
        assert.deepEqual(await m.verifyMany(pairs.map((p) => p[0]), pairs.map((p) => p[1]), claimed, { threads }), verdicts);
        assert.deepEqual(await m.verifyMany(Buffer.concat(pairs.map((p) => p[0])),
          Uint32Array.from(pairs.map((p) => p[1])), Buffer.concat(claimed), { threads }), verdicts);
      }
      assert.equal(m.verify(pairs[0][0], pairs[0][1], claimed[0]), false);
      m.close();
    });
  }

  it('digests of a range equal halvo hash --count, on any number of threads', needsTool, async () => {
    const file = model('small');
    const seed = bytes32('range');
    const m = new halvo.Model(file);
    for (const [start, count] of [[0, 1], [1000, 700], [0xffffffff - 129, 130]]) {
      const lines = tool('hash', file, '--seed', hex(seed), '--nonce', String(start), '--count', String(count))
        .trim().split('\n').map((l) => l.split(' ')[1]);
      for (const threads of [1, 3]) {
        const got = await m.digests(seed, start, count, { threads });
        assert.equal(got.length, 32 * count);
        const rows = Array.from({ length: count }, (_, i) => hex(got.subarray(32 * i, 32 * i + 32)));
        assert.deepEqual(rows, lines);
      }
    }
    assert.equal((await m.digests(seed, 0xffffffff, 0)).length, 0);
  });

  it('one seed shared by every nonce', async () => {
    const m = new halvo.Model(model('small'));
    const seed = bytes32('shared');
    const nonces = [5, 6, 7, 8];
    const digests = await m.digests(seed, 5, 4);
    assert.deepEqual(await m.verifyMany(seed, nonces, digests), [true, true, true, true]);
    assert.deepEqual(await m.verifyMany(seed, [], []), []);
  });
});

describe('search equals halvo search', () => {
  const cases = [
    // zero bits, start, count: a hit, a hit beyond the start, none in range
    [6, 0, undefined],
    [8, 500, undefined],
    [12, 100, 50],
  ];
  for (const [bits, start, count] of cases) {
    it(`${bits} zero bits from ${start}${count ? `, ${count} nonces` : ''}`, needsTool, async () => {
      const file = model('small');
      const seed = bytes32('search');
      const argv = ['search', file, '--seed', hex(seed), '--zero-bits', String(bits), '--start', String(start)];
      if (count !== undefined) argv.push('--count', String(count));
      let expected = null;
      try {
        expected = Number(tool(...argv).split(' ')[0]);
      } catch (e) {
        assert.equal(e.status, 1, e.stderr);
      }
      const m = new halvo.Model(file);
      for (const threads of [1, 5]) assert.equal(await m.search(seed, bits, { start, count, threads }), expected);
      if (expected !== null) {
        const d = m.digest(seed, expected);
        assert.equal(d.readUInt32LE(0) & ((1 << bits) - 1), 0);
      }
    });
  }

  it('zero bits 0 gives the start, a count of 0 gives null', async () => {
    const m = new halvo.Model(model('tiny'));
    assert.equal(await m.search(bytes32('s'), 0, { start: 42n }), 42);
    assert.equal(await m.search(bytes32('s'), 0, { start: 42, count: 0 }), null);
    assert.equal(await m.search(bytes32('s'), 0, { start: 0xffffffff }), 0xffffffff);
  });
});

describe('module functions', () => {
  it('generate writes what halvo gen writes, and keeps a file unless forced', needsTool, () => {
    const ours = scratch('gen-ours.hlvo');
    const theirs = scratch('gen-theirs.hlvo');
    halvo.generate(ours, 2, 128, 3, { seed: 2n ** 64n - 1n });
    tool('gen', theirs, '--layers', '2', '--dim', '128', '--hidden', '3', '--seed', '0xffffffffffffffff');
    assert.deepEqual(fs.readFileSync(ours), fs.readFileSync(theirs));
    assert.throws(() => halvo.generate(ours, 1, 64, 1), (e) => e instanceof halvo.HalvoError &&
      e.code === 'HALVO_ERR_WRITE' && e.path === ours && /exists; pass \{force: true\}/.test(e.message));
    halvo.generate(ours, 1, 64, 1, { force: true, seed: 3 });
    assert.equal(fs.statSync(ours).size, 24 + 6 * 64);
  });

  it('fnv64 of the whole file is the fingerprint, as halvo info prints it', needsTool, () => {
    const file = model('small');
    const m = new halvo.Model(file);
    assert.equal(halvo.fnv64(fs.readFileSync(file)).toString(16).padStart(16, '0'), m.fingerprint);
    assert.match(tool('info', file), new RegExp(`fingerprint +${m.fingerprint}`));
    assert.equal(m.size, fs.statSync(file).size);
    assert.deepEqual([m.layers, m.dim, m.hidden], [2, 128, 64]);
    // The trailing len % 8 bytes are left out; under 8 bytes, the offset basis.
    assert.equal(halvo.fnv64(Buffer.from('abcdefgh+')), halvo.fnv64(Buffer.from('abcdefgh')));
    assert.equal(halvo.fnv64(new Uint8Array(0)), 0xcbf29ce484222325n);
  });

  it('expand gives the signs the digest starts from', () => {
    const seed = bytes32('expand');
    const v = halvo.expand(seed, 9, 256);
    assert.ok(v instanceof Int16Array);
    assert.equal(v.length, 256);
    assert.ok(v.every((x) => x === 1 || x === -1));
    assert.deepEqual(halvo.expand(seed, 9, 64), v.subarray(0, 64));
    assert.notDeepEqual(halvo.expand(seed, 10, 64), v.subarray(0, 64));
    assert.equal(halvo.expand(seed, 0, 0).length, 0);
  });
});
