'use strict';
// A legal model whose evaluation needs more memory than the process may
// have: every evaluating call throws or rejects with the out-of-memory
// RangeError, on the calling thread as on the pool, and the process lives
// on. The run is a process of its own, whose address space is limited once
// the model is open and the pool runs.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { describe, it } = require('node:test');
const { packageDir, model, scratch } = require('./support.js');

// A state of 2^27 elements: the file is 768 MiB of zeros, sparse, and an
// evaluation's blocks take as much again.
const dim = 2 ** 27;

describe('a model too wide for the memory limit', () => {
  it('rejects each evaluating call with out of memory', () => {
    const file = scratch('wide.hlvo');
    const header = Buffer.alloc(24);
    header.write('HLVO1', 0, 'latin1');
    header.writeInt32LE(1, 8);
    header.writeInt32LE(dim, 12);
    header.writeInt32LE(1, 16);
    fs.writeFileSync(file, header);
    fs.truncateSync(file, 24 + 6 * dim);
    const code = `const { execFileSync } = require('node:child_process');
      const fs = require('node:fs');
      const halvo = require(${JSON.stringify(packageDir)});
      const S = Buffer.alloc(32);
      (async () => {
        // The pool's threads start before the limit.
        await new halvo.Model(${JSON.stringify(model('tiny'))}).digests(S, 0, 256, { threads: 4 });
        const m = new halvo.Model(${JSON.stringify(file)});
        const size = Number(/VmSize:\\s*(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
        execFileSync('prlimit', ['--pid', String(process.pid), '--as=' + (size + 320 * 2 ** 20)]);
        const D = Buffer.alloc(32);
        const calls = {
          digest: () => m.digest(S, 0),
          verify: () => m.verify(S, 0, D),
          'verify zeroBits': () => m.verify(S, 0, D, { zeroBits: 1 }),
          digestAsync: () => m.digestAsync(S, 0),
          verifyAsync: () => m.verifyAsync(S, 0, D),
          digests: () => m.digests(S, 0, 3, { threads: 1 }),
          verifyMany: () => m.verifyMany(S, [0, 1], [D, D], { threads: 1 }),
          search: () => m.search(S, 8, { count: 64, threads: 1 }),
        };
        for (const [name, call] of Object.entries(calls)) {
          try {
            await call();
            console.log(name, 'resolved');
          } catch (e) {
            console.log(name, e.constructor.name, e.message);
          }
        }
      })();`;
    const env = { ...process.env };
    // Under ASan the allocator must fail the request rather than report it.
    env.ASAN_OPTIONS = `${env.ASAN_OPTIONS ?? ''}:allocator_may_return_null=1`;
    const child = spawnSync(process.execPath, ['-e', code], { encoding: 'utf8', env, timeout: 120000 });
    assert.equal(child.status, 0, `ended with ${child.signal ?? child.status}: ${child.stderr}`);
    assert.deepEqual(child.stdout.trim().split('\n'), [
      'digest RangeError out of memory',
      'verify RangeError out of memory',
      'verify zeroBits RangeError out of memory',
      'digestAsync RangeError out of memory',
      'verifyAsync RangeError out of memory',
      'digests RangeError out of memory',
      'verifyMany RangeError out of memory',
      'search RangeError out of memory',
    ], child.stderr);
  });
});
