'use strict';
// The end of an environment while calls run on the thread pool: the
// process exits, through process.exit() or an uncaught exception, or a
// worker is terminated or exits. Every call still running or queued must
// then end at once, or the exit waits for it. Each case runs in a process
// of its own, killed when it hangs.
const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { packageDir, model, runNode } = require('./support.js');

// Calls that run for minutes: a search of every nonce for 256 zero bits,
// and 2^22 digests on one thread.
const calls = {
  search: 'm.search(Buffer.alloc(32), 256, { threads: 1 })',
  digests: 'm.digests(Buffer.alloc(32), 0, 2 ** 22, { threads: 1 })',
};

// In the main thread: `call` is started, then `end` ends the process.
const mainCases = [
  ['process.exit()', 'search', 'process.exit(3)', 3, ''],
  ['process.exit()', 'digests', 'process.exit(3)', 3, ''],
  ['process.exit(), another call started by an exit listener,', 'search',
    `process.on("exit", () => { ${calls.search}; }); process.exit(3)`, 3, ''],
  ['an uncaught exception', 'search', 'throw new Error("boom")', 1, 'Error: boom'],
  ['an uncaught exception', 'digests', 'throw new Error("boom")', 1, 'Error: boom'],
];

// In a worker: the worker starts `call` and tells the main thread, which
// then waits for the worker's end, brought about by `end`.
const workerCases = [
  ['terminate()', 'search', 'w.terminate()', ''],
  ['terminate()', 'digests', 'w.terminate()', ''],
  ['process.exit() in the worker', 'search', 'w.postMessage("exit")', ''],
  ['an uncaught exception in the worker', 'search', 'w.postMessage("throw")', ''],
  // The main thread's search holds the pool's only thread, so that the
  // worker's call is still queued when the worker ends.
  ['terminate(), the call still queued', 'search', 'w.terminate()', `${calls.search};`],
];

function workerScript(file, call, end, before) {
  const inWorker = `const halvo = require(${JSON.stringify(packageDir)});
    const { parentPort } = require('node:worker_threads');
    const m = new halvo.Model(${JSON.stringify(file)});
    ${call};
    parentPort.on('message', (m) => {
      if (m === 'throw') throw new Error('boom');
      process.exit(0);
    });
    parentPort.postMessage('started');`;
  return `const { Worker } = require('node:worker_threads');
    const m = new halvo.Model(${JSON.stringify(file)});
    ${before}
    const w = new Worker(${JSON.stringify(inWorker)}, { eval: true });
    w.once('message', () => { ${end}; });
    w.once('error', () => {});
    w.once('exit', () => { console.log('worker ended'); process.exit(0); });`;
}

describe('an environment ending while calls run', () => {
  for (const [how, call, end, status, stderr] of mainCases) {
    it(`${how} during ${call}() ends the process`, () => {
      const child = runNode(`const m = new halvo.Model(${JSON.stringify(model('medium'))});
        ${calls[call]};
        setTimeout(() => { ${end}; }, 100);`);
      assert.equal(child.timedOut, false, `the process did not end: ${child.stderr}`);
      assert.equal(child.status, status, child.stderr);
      assert.ok(child.stderr.includes(stderr), child.stderr);
    });
  }

  for (const [how, call, end, before] of workerCases) {
    it(`${how} during ${call}() in a worker ends the worker`, () => {
      const child = runNode(workerScript(model('medium'), calls[call], end, before), {
        env: { UV_THREADPOOL_SIZE: '1' },
      });
      assert.equal(child.timedOut, false, `the worker did not end: ${child.stderr}`);
      assert.equal(child.status, 0, child.stderr);
      assert.equal(child.stdout, 'worker ended\n');
    });
  }
});
