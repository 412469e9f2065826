'use strict';
// A SIGBUS listener added after a model is opened (libuv's handler then
// installed over the package's): a file cut short still rejects the call,
// and a SIGBUS sent by kill still reaches the listener. Each case runs in a
// node process of its own, killed should it hang.
const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { model, copyOf, runNode } = require('./support.js');

describe('a SIGBUS listener added after the model is opened', () => {
  it('leaves a cut file failing each call with HALVO_ERR_CHANGED', () => {
    const file = copyOf(model('medium'));
    const child = runNode(`
      const m = new halvo.Model(${JSON.stringify(file)});
      const seed = Buffer.alloc(32);
      process.on('SIGBUS', () => console.log('listener'));
      require('node:fs').truncateSync(${JSON.stringify(file)}, 1000);
      const calls = [() => m.digestAsync(seed, 1), () => m.digests(seed, 0, 2000, { threads: 3 }),
                     async () => m.digest(seed, 2)];
      (async () => {
        for (const call of calls) {
          try {
            await call();
            console.log('no error');
          } catch (e) {
            console.log(e.code);
          }
        }
        process.exit(0);
      })();`);
    assert.equal(child.timedOut, false, 'a call never settled');
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout, 'HALVO_ERR_CHANGED\n'.repeat(3));
  });

  it('still gets a SIGBUS sent by kill', () => {
    const file = model('tiny');
    const child = runNode(`
      const m = new halvo.Model(${JSON.stringify(file)});
      process.on('SIGBUS', () => {
        console.log('listener');
        process.exit(0);
      });
      m.digest(Buffer.alloc(32), 1);
      process.kill(process.pid, 'SIGBUS');
      setTimeout(() => {}, 5000);`);
    assert.equal(child.timedOut, false);
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout, 'listener\n');
  });
});
