'use strict';
// close(): idempotent, refusing every later call at once, and unmapping
// only once the calls still running have returned.
const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { halvo, model, bytes32 } = require('./support.js');

const seed = bytes32('lifecycle');
const digest = bytes32('lifecycle digest');

const isClosedError = (file) => (e) => {
  assert.ok(e instanceof halvo.HalvoError, String(e));
  assert.equal(e.code, 'HALVO_ERR_CLOSED');
  assert.equal(e.status, null);
  assert.equal(e.path, file);
  assert.equal(e.message, `the model is closed: ${file}`);
  return true;
};

describe('close()', () => {
  it('refuses every call after it, synchronous and asynchronous', async () => {
    const file = model('tiny');
    const m = new halvo.Model(file);
    assert.equal(m.closed, false);
    m.close();
    m.close();
    assert.equal(m.closed, true);
    assert.throws(() => m.digest(seed, 1), isClosedError(file));
    assert.throws(() => m.verify(seed, 1, digest), isClosedError(file));
    await assert.rejects(m.digestAsync(seed, 1), isClosedError(file));
    await assert.rejects(m.digests(seed, 0, 10), isClosedError(file));
    await assert.rejects(m.verifyMany(seed, [1], [digest]), isClosedError(file));
    await assert.rejects(m.search(seed, 1), isClosedError(file));
    // The fields stay.
    assert.deepEqual([m.path, m.layers, m.dim, m.hidden, m.size, m.fingerprint.length],
      [file, 1, 64, 1, 408, 16]);
  });

  it('lets the calls already running finish with right results', async () => {
    const file = model('medium');
    const reference = new halvo.Model(file);
    const n = 3000;
    const nonces = Array.from({ length: n }, (_, i) => i);
    const expected = await reference.digests(seed, 0, n);
    const m = new halvo.Model(file);
    const running = [
      m.verifyMany(seed, nonces, expected, { threads: 3 }),
      m.digests(seed, 0, n, { threads: 2 }),
      m.search(seed, 256, { count: 2000, threads: 2 }),
      m.digestAsync(seed, 7),
    ];
    m.close();
    assert.equal(m.closed, true);
    assert.throws(() => m.digest(seed, 1), isClosedError(file));
    const [ok, digests, found, one] = await Promise.all(running);
    assert.ok(ok.length === n && ok.every(Boolean));
    assert.deepEqual(digests, expected);
    assert.equal(found, null);
    assert.deepEqual(one, expected.subarray(32 * 7, 32 * 8));
    assert.throws(() => m.digest(seed, 1), isClosedError(file));
  });

  it('verifyMany keeps the buffers it reads in place while it runs', { skip: !global.gc && 'needs --expose-gc' }, async () => {
    const m = new halvo.Model(model('medium'));
    const n = 3000;
    const expected = await m.digests(seed, 0, n);
    // Copies that only the call holds, collected if it did not.
    const pending = m.verifyMany(Buffer.concat(Array(n).fill(seed)), Uint32Array.from({ length: n }, (_, i) => i),
      Buffer.from(expected), { threads: 2 });
    for (let i = 0; i < 5; i++) {
      global.gc();
      await new Promise((resolve) => setImmediate(resolve));
    }
    const ok = await pending;
    assert.ok(ok.length === n && ok.every(Boolean));
  });

  it('a model dropped without close() is released by the collector', { skip: !global.gc && 'needs --expose-gc' }, () => {
    for (let i = 0; i < 200; i++) new halvo.Model(model('tiny')).digest(seed, i);
    global.gc();
  });
});
