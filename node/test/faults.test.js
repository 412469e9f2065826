'use strict';
// A model file cut short under a call: a HalvoError naming the file, the
// process alive, the model unusable afterwards; other models unaffected.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { describe, it } = require('node:test');
const { halvo, packageDir, model, copyOf, scratch, bytes32, runNode } = require('./support.js');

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
  ['verifyAsync', (m) => m.verifyAsync(seed, 1, seed, { zeroBits: 1 })],
  ['checkShares', (m) => m.checkShares(seed, Array.from({ length: 2000 }, (_, i) => i), Buffer.alloc(64000), { threads: 3 })],
  ['verifier', async (m) => {
    const v = m.verifier();
    try {
      return await v.verify(seed, 1, seed);
    } finally {
      v.close();
    }
  }],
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

describe('a model cut short while it is opened', () => {
  it('fails at once, not after reading zero pages in place of the rest', () => {
    // 64 GiB, all of it a hole but the header: the open's fingerprint pass
    // takes long enough for a worker to cut the file once it sees the
    // mapping. Reading on page by page would take minutes.
    const file = scratch('sparse.hlvo');
    const [layers, dim, hidden] = [1, 65536, 174763];
    const header = Buffer.alloc(24);
    header.write('HLVO1', 0, 'latin1');
    header.writeInt32LE(layers, 8);
    header.writeInt32LE(dim, 12);
    header.writeInt32LE(hidden, 16);
    fs.writeFileSync(file, header);
    fs.truncateSync(file, 24 + 6 * layers * dim * hidden);
    const child = runNode(`const { Worker } = require('node:worker_threads');
      const file = ${JSON.stringify(file)};
      const cutter = new Worker(\`
        const fs = require('node:fs');
        const { parentPort, workerData: file } = require('node:worker_threads');
        const nap = new Int32Array(new SharedArrayBuffer(4));
        parentPort.postMessage('ready');
        while (!fs.readFileSync('/proc/self/maps', 'latin1').includes(file)) Atomics.wait(nap, 0, 0, 1);
        fs.truncateSync(file, 4096);\`, { eval: true, workerData: file });
      cutter.once('message', () => {
        try {
          new halvo.Model(file);
        } catch (e) {
          console.log(e.code, e.message);
        }
      });`);
    fs.rmSync(file);
    assert.equal(child.timedOut, false, 'the open went on reading');
    assert.equal(child.stderr, '');
    assert.equal(child.stdout, `HALVO_ERR_CHANGED the model changed while in use: ${file} was cut short while it was read\n`);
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
