'use strict';
// The package on several threads: worker_threads, the event loop turning
// while the pool computes, and a search stopped by an AbortSignal.
const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { Worker } = require('node:worker_threads');
const { halvo, packageDir, model, bytes32, runNode } = require('./support.js');

const seed = bytes32('threads');

describe('worker_threads', () => {
  it('each worker loads the addon and gets the same digests as the main thread', async () => {
    const file = model('small');
    const m = new halvo.Model(file);
    const expected = (await m.digests(seed, 0, 300)).toString('hex');
    const code = `
      const { parentPort, workerData } = require('node:worker_threads');
      const halvo = require(workerData.packageDir);
      (async () => {
        const m = new halvo.Model(workerData.file);
        const seed = Buffer.from(workerData.seed, 'hex');
        const sync = Buffer.concat(Array.from({ length: 300 }, (_, i) => m.digest(seed, i)));
        const ranged = await m.digests(seed, 0, 300, { threads: 2 });
        const ok = await m.verifyMany(seed, Array.from({ length: 300 }, (_, i) => i), ranged);
        let refused = null;
        try { new halvo.Model(workerData.file + '.none'); } catch (e) { refused = e instanceof halvo.HalvoError && e.code; }
        m.close();
        parentPort.postMessage({ sync: sync.toString('hex'), ranged: ranged.toString('hex'), ok: ok.every(Boolean), refused });
      })();`;
    const results = await Promise.all(Array.from({ length: 4 }, () => new Promise((resolve, reject) => {
      const w = new Worker(code, { eval: true, workerData: { packageDir, file, seed: seed.toString('hex') } });
      w.once('message', resolve);
      w.once('error', reject);
    })));
    for (const r of results) assert.deepEqual(r, { sync: expected, ranged: expected, ok: true, refused: 'HALVO_ERR_OPEN' });
  });

  it('a worker ended while its call runs leaves the process sound', async () => {
    const code = `
      const { parentPort, workerData } = require('node:worker_threads');
      const halvo = require(workerData.packageDir);
      const m = new halvo.Model(workerData.file);
      m.search(Buffer.alloc(32), 256, { threads: 2, count: 20000 });
      parentPort.postMessage('started');`;
    const w = new Worker(code, { eval: true, workerData: { packageDir, file: model('medium') } });
    await new Promise((resolve) => w.once('message', resolve));
    await w.terminate();
    assert.equal(new halvo.Model(model('tiny')).digest(seed, 1).length, 32);
  });
});

describe('the event loop', () => {
  it('keeps turning during a long verifyMany', async () => {
    const m = new halvo.Model(model('medium'));
    const n = 20000;
    const digests = await m.digests(seed, 0, n, { threads: 4 });
    let ticks = 0;
    let settled = false;
    const timer = setInterval(() => ticks++, 2);
    const verdicts = m.verifyMany(seed, Uint32Array.from({ length: n }, (_, i) => i), digests).then((v) => {
      settled = true;
      return v;
    });
    // The timer fires while the call is pending, once the loop is free.
    while (ticks < 3) {
      assert.equal(settled, false, `verifyMany settled after ${ticks} timer ticks`);
      await new Promise((resolve) => setImmediate(resolve));
    }
    clearInterval(timer);
    assert.ok((await verdicts).every(Boolean));
  });
});

describe('an AbortSignal', () => {
  it('stops a search within half a second, with its reason', async () => {
    const m = new halvo.Model(model('medium'));
    const controller = new AbortController();
    // Seconds of work: a search that misses the abort ends by itself.
    const search = m.search(seed, 256, { threads: 2, count: 2 ** 20, signal: controller.signal });
    await new Promise((resolve) => setTimeout(resolve, 100));
    const aborted = performance.now();
    controller.abort();
    await assert.rejects(search, (e) => e.name === 'AbortError');
    const seconds = (performance.now() - aborted) / 1000;
    assert.ok(seconds < 0.5, `the search went on for ${seconds} s`);
  });

  it('rejects at once a search still waiting for a pool thread, which is then free again', () => {
    // The pool's only thread: the first search holds it, the second waits.
    const child = runNode(`const m = new halvo.Model(${JSON.stringify(model('medium'))});
      const seed = Buffer.alloc(32);
      const first = new AbortController();
      const second = new AbortController();
      const order = [];
      const a = m.search(seed, 256, { threads: 1, signal: first.signal });
      const b = m.search(seed, 256, { threads: 1, signal: second.signal });
      a.catch((e) => order.push('first ' + e.name));
      b.catch((e) => {
        order.push('second ' + e.name);
        first.abort();
      });
      setTimeout(() => second.abort(), 50);
      Promise.allSettled([a, b]).then(() => m.digestAsync(seed, 1))
        .then((d) => console.log(JSON.stringify(order), d.length));`, { env: { UV_THREADPOOL_SIZE: '1' } });
    assert.equal(child.timedOut, false, 'the waiting search was not rejected');
    assert.equal(child.stderr, '');
    assert.equal(child.stdout, '["second AbortError","first AbortError"] 32\n');
  });

  it('with a reason of its own; an aborted signal refuses at once; a finished search ignores it', async () => {
    const m = new halvo.Model(model('small'));
    const controller = new AbortController();
    const search = m.search(seed, 128, { signal: controller.signal, threads: 1, count: 2 ** 20 });
    controller.abort(new Error('enough'));
    await assert.rejects(search, /^Error: enough$/);
    await assert.rejects(m.search(seed, 1, { signal: AbortSignal.abort() }), (e) => e.name === 'AbortError');
    const late = new AbortController();
    const found = await m.search(seed, 0, { signal: late.signal });
    late.abort();
    assert.equal(found, 0);
  });
});
