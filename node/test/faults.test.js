'use strict';
// A model file cut short under a call: a HalvoError naming the file, the
// process alive, the model unusable afterwards; other models unaffected.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { describe, it } = require('node:test');
const { halvo, packageDir, model, copyOf, bytes32 } = require('./support.js');

const seed = bytes32('faults');

const isCut = (file) => (e) => {
  assert.ok(e instanceof halvo.HalvoError, String(e));
  assert.equal(e.code, 'HALVO_ERR_CHANGED');
  assert.equal(e.path, file);
  assert.equal(e.message, `the model changed while in use: ${file} was cut short while it was read`);
  return true;
};

// Each call, made on a model whose file is cut to 1000 bytes after the open.
const calls = [
  ['digest', (m) => m.digest(seed, 1)],
  ['verify', (m) => m.verify(seed, 1, seed)],
  ['digestAsync', (m) => m.digestAsync(seed, 1)],
  ['digests', (m) => m.digests(seed, 0, 2000, { threads: 3 })],
  ['verifyMany', (m) => m.verifyMany(seed, Array.from({ length: 2000 }, (_, i) => i), Buffer.alloc(64000), { threads: 3 })],
  ['search', (m) => m.search(seed, 256, { threads: 3, count: 65536 })],
];

describe('a model cut short while in use', () => {
  for (const [name, call] of calls) {
    it(`${name} fails naming the file, and so does every later call`, async () => {
      const file = copyOf(model('medium'));
      const m = new halvo.Model(file);
      const other = new halvo.Model(model('medium'));
      const before = other.digest(seed, 1);
      fs.truncateSync(file, 1000);
      await assert.rejects(async () => call(m), isCut(file));
      assert.throws(() => m.digest(seed, 2), isCut(file));
      await assert.rejects(m.verifyMany(seed, [1], [seed]), isCut(file));
      assert.deepEqual(other.digest(seed, 1), before);
      m.close();
      m.close();
    });
  }

  it('a long search stops once the file is cut under it', async () => {
    const file = copyOf(model('medium'));
    const m = new halvo.Model(file);
    // Seconds of work, far past the cut: a search that misses it ends by itself.
    const search = m.search(seed, 256, { threads: 2, count: 2 ** 20 });
    await new Promise((resolve) => setTimeout(resolve, 50));
    fs.truncateSync(file, 24);
    await assert.rejects(search, isCut(file));
  });
});

describe('a SIGBUS that is no model\'s', () => {
  it('keeps the action it had before the package was loaded', () => {
    const code = `const halvo = require(${JSON.stringify(packageDir)});
      new halvo.Model(${JSON.stringify(model('tiny'))}).digest(Buffer.alloc(32), 1);
      process.kill(process.pid, 'SIGBUS');
      setTimeout(() => {}, 5000);`;
    const child = spawnSync(process.execPath, ['-e', code], { stdio: 'ignore' });
    // Under ASan the action before is ASan's own report, which aborts.
    const underAsan = /libasan/.test(process.env.LD_PRELOAD ?? '');
    assert.ok(child.signal === 'SIGBUS' || (underAsan && child.signal === 'SIGABRT'),
      `the child ended with ${child.signal ?? `status ${child.status}`}`);
  });
});
