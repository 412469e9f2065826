'use strict';
// Every argument refused with the error and message that say what was given,
// and every refused model file as a HalvoError with the tool's explanation.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const { describe, it } = require('node:test');
const { halvo, model, scratch, bytes32, toolFailure, needsTool, runNode } = require('./support.js');

const seed = bytes32('errors');
const digest = bytes32('digest');

// [what is called, error class, message pattern]
function argumentCases(m) {
  return [
    ['digest, seed a string', () => m.digest('ab', 1), TypeError, /^seed must be a Buffer or Uint8Array of 32 bytes, not a string \("ab"\)$/],
    ['digest, seed 31 bytes', () => m.digest(Buffer.alloc(31), 1), RangeError, /^seed must be 32 bytes long, not 31$/],
    ['digest, seed an Int8Array', () => m.digest(new Int8Array(32), 1), TypeError, /not an Int8Array of 32 elements$/],
    ['digest, no nonce', () => m.digest(seed), TypeError, /^nonce must be a Number or BigInt from 0 to 4294967295, not undefined$/],
    ['digest, nonce 2^32', () => m.digest(seed, 2 ** 32), RangeError, /^nonce must be an integer from 0 to 4294967295, not 4294967296$/],
    ['digest, nonce -1', () => m.digest(seed, -1), RangeError, /not -1$/],
    ['digest, nonce 1.5', () => m.digest(seed, 1.5), RangeError, /not 1\.5$/],
    ['digest, nonce NaN', () => m.digest(seed, NaN), RangeError, /not NaN$/],
    ['digest, nonce 2^32 as a BigInt', () => m.digest(seed, 2n ** 32n), RangeError, /not 4294967296n$/],
    ['digest, nonce a string', () => m.digest(seed, '1'), TypeError, /not a string \("1"\)$/],
    ['digest, nonce true', () => m.digest(seed, true), TypeError, /not a boolean \(true\)$/],
    ['verify, digest of 33 bytes', () => m.verify(seed, 1, Buffer.alloc(33)), RangeError, /^digest must be 32 bytes long, not 33$/],
    ['verify, digest null', () => m.verify(seed, 1, null), TypeError, /^digest must be .* not null$/],
    ['digestAsync, nonce 2^32', () => m.digestAsync(seed, 2 ** 32), RangeError, /^nonce must be/],
    ['digests, count beyond the last nonce', () => m.digests(seed, 10, 2 ** 32 - 9), RangeError, /^count must be an integer from 0 to 4294967286, not 4294967287$/],
    ['digests, start 2^32', () => m.digests(seed, 2 ** 32, 0), RangeError, /^start must be/],
    ['digests, threads 0', () => m.digests(seed, 0, 1, { threads: 0 }), RangeError, /^threads must be an integer from 1 to 1024, not 0$/],
    ['digests, threads 1025', () => m.digests(seed, 0, 1, { threads: 1025 }), RangeError, /not 1025$/],
    ['digests, an unknown option', () => m.digests(seed, 0, 1, { thread: 2 }), TypeError, /^options has no option "thread"; it takes threads$/],
    ['digests, options a number', () => m.digests(seed, 0, 1, 2), TypeError, /^options must be an object, not a number \(2\)$/],
    ['digests, more than a Buffer holds', () => m.digests(seed, 0, 2 ** 32), RangeError, /more than a Buffer can hold/],
    ['verifyMany, seeds a string', () => m.verifyMany('x', [1], [digest]), TypeError, /^seeds must be an Array of 32-byte Buffers or Uint8Arrays, or one buffer of 32 bytes each, not a string/],
    ['verifyMany, seeds 40 bytes', () => m.verifyMany(Buffer.alloc(40), [1], [digest]), RangeError, /^seeds as one buffer must hold a multiple of 32 bytes, not 40$/],
    ['verifyMany, seeds[1] short', () => m.verifyMany([seed, Buffer.alloc(3)], [1, 2], [digest, digest]), RangeError, /^seeds\[1\] must be 32 bytes long, not 3$/],
    ['verifyMany, nonces[2] wraps', () => m.verifyMany(seed, [1, 2, 2 ** 32 + 3], [digest, digest, digest]), RangeError, /^nonces\[2\] must be an integer from 0 to 4294967295, not 4294967299$/],
    ['verifyMany, nonces a Float64Array', () => m.verifyMany(seed, new Float64Array(1), [digest]), TypeError, /^nonces must be an Array .* or a Uint32Array, not a Float64Array of 1 elements$/],
    ['verifyMany, digests[0] a string', () => m.verifyMany(seed, [1], ['00']), TypeError, /^digests\[0\] must be a Buffer/],
    ['verifyMany, lengths differ', () => m.verifyMany([seed, seed], [1, 2, 3], [digest, digest, digest]), RangeError, /^seeds, nonces and digests must be of the same length, not 2, 3 and 3$/],
    ['verifyMany, digests fewer than nonces', () => m.verifyMany(seed, [1, 2], [digest]), RangeError, /not one shared seed, 2 and 1$/],
    ['search, zero bits 257', () => m.search(seed, 257, { count: 1000 }), RangeError, /^zeroBits must be an integer from 0 to 256, not 257$/],
    ['search, zero bits beyond dim', () => m.search(seed, 65), RangeError, /^zeroBits 65 exceeds the 64 digest bits a model of dim 64 can set; no digest has more zero bits$/],
    ['search, count past the end', () => m.search(seed, 1, { start: 5, count: 2 ** 32 }), RangeError, /^count must be an integer from 0 to 4294967291/],
    ['search, signal not a signal', () => m.search(seed, 1, { signal: {} }), TypeError, /^signal must be an AbortSignal, not an object$/],
    ['search, threads a string', () => m.search(seed, 1, { threads: '2' }), TypeError, /^threads must be a Number/],
    ['expand, count not a multiple of 64', () => halvo.expand(seed, 1, 65), RangeError, /^count must be a multiple of 64, not 65$/],
    ['expand, count beyond 2147483584', () => halvo.expand(seed, 1, 2 ** 31), RangeError, /^count must be an integer from 0 to 2147483584/],
    ['fnv64, a string', () => halvo.fnv64('abc'), TypeError, /^data must be a Buffer or Uint8Array, not a string/],
    ['generate, dim not a multiple of 64', () => halvo.generate(scratch('bad.hlvo'), 1, 65, 1), RangeError, /^dim is 65, must be a multiple of 64$/],
    ['generate, layers 0', () => halvo.generate(scratch('bad.hlvo'), 0, 64, 1), RangeError, /^layers must be an integer from 1 to 2147483647, not 0$/],
    ['generate, a seed above 2^64 - 1', () => halvo.generate(scratch('bad.hlvo'), 1, 64, 1, { seed: 2n ** 64n }), RangeError, /^seed must be an integer from 0 to 2\^64 - 1/],
    ['generate, a seed above 2^53 as a Number', () => halvo.generate(scratch('bad.hlvo'), 1, 64, 1, { seed: 2 ** 60 }), RangeError, /pass a BigInt/],
    ['generate, force a string', () => halvo.generate(scratch('bad.hlvo'), 1, 64, 1, { force: 'yes' }), TypeError, /^force must be a boolean/],
    ['generate, a model too large for 64 bits', () => halvo.generate(scratch('bad.hlvo'), 2 ** 31 - 1, 2 ** 31 - 64, 2 ** 31 - 1), RangeError, /64 bits/],
    ['Model, path a number', () => new halvo.Model(3), TypeError, /^path must be a string or a file: URL, not a number \(3\)$/],
    ['Model, path with a NUL', () => new halvo.Model('a\0b'), TypeError, /^path must not hold a NUL character$/],
    ['Model, an http URL', () => new halvo.Model(new URL('http://x/m.hlvo')), TypeError, /not a http: URL$/],
  ];
}

describe('arguments', () => {
  const m = new halvo.Model(model('tiny'));
  for (const [name, call, type, message] of argumentCases(m)) {
    it(name, async () => {
      // The asynchronous calls reject rather than throw.
      let result;
      try {
        result = call();
      } catch (e) {
        result = Promise.reject(e);
      }
      await assert.rejects(Promise.resolve(result), (e) => {
        assert.ok(e instanceof type, `${e.name}: ${e.message}`);
        assert.match(e.message, message);
        return true;
      });
    });
  }
  it('the async calls reject and do not throw', () => {
    const p = m.digestAsync('x', 1);
    assert.ok(p instanceof Promise);
    return assert.rejects(p, TypeError);
  });
  it('a Uint8Array that is no Buffer, a file: URL and nonces as BigInts are taken', async () => {
    const file = model('tiny');
    const byUrl = new halvo.Model(require('node:url').pathToFileURL(file));
    assert.equal(byUrl.path, file);
    const plain = new Uint8Array(seed);
    assert.deepEqual(byUrl.digest(plain, 4294967295n), m.digest(seed, 4294967295));
    assert.deepEqual(await byUrl.verifyMany([plain], [4294967295n], [m.digest(seed, 4294967295)]), [true]);
  });
});

describe('a model that cannot be written', () => {
  it('is a HalvoError naming the cause, with nothing left behind', () => {
    const file = scratch('no-such-directory/m.hlvo');
    assert.throws(() => halvo.generate(file, 1, 64, 1), (e) => {
      assert.ok(e instanceof halvo.HalvoError);
      assert.equal(e.code, 'HALVO_ERR_WRITE');
      assert.equal(e.status, null);
      assert.equal(e.path, file);
      assert.match(e.message, /no-such-directory.*: No such file or directory$/);
      return true;
    });
    assert.equal(fs.existsSync(scratch('no-such-directory')), false);
  });
});

describe('refused model files', () => {
  const fixtures = () => {
    const good = fs.readFileSync(model('tiny'));
    const files = {
      missing: scratch('no-such.hlvo'),
      directory: scratch(''),
      fifo: scratch('fifo.hlvo'),
      short: scratch('short.hlvo'),
      magic: scratch('magic.hlvo'),
      size: scratch('size.hlvo'),
      dim: scratch('dim.hlvo'),
    };
    if (!fs.existsSync(files.fifo)) execFileSync('mkfifo', [files.fifo]);
    fs.writeFileSync(files.short, good.subarray(0, 10));
    const magic = Buffer.from(good);
    magic[0] = 0x58;
    fs.writeFileSync(files.magic, magic);
    fs.writeFileSync(files.size, good.subarray(0, good.length - 2));
    const dim = Buffer.from(good);
    dim.writeInt32LE(65, 12);
    fs.writeFileSync(files.dim, dim);
    return files;
  };
  // [fixture, code, status, the cause in the message]
  const cases = [
    ['missing', 'HALVO_ERR_OPEN', -1, /^cannot open .*no-such\.hlvo: No such file or directory$/],
    ['directory', 'HALVO_ERR_OPEN', -1, /is a directory, not a regular file$/],
    ['fifo', 'HALVO_ERR_OPEN', -1, /fifo\.hlvo is a FIFO, not a regular file$/],
    ['short', 'HALVO_ERR_SIZE', -2, /is too short to be a model: 10 bytes, the header alone is 24$/],
    ['magic', 'HALVO_ERR_FORMAT', -4, /is not a model: its magic is 584c564f31000000/],
    ['size', 'HALVO_ERR_FORMAT', -4, /has the wrong size for 1 layer, dim 64, hidden 1: expected 408 bytes, found 406 \(2 bytes short\)$/],
    ['dim', 'HALVO_ERR_FORMAT', -4, /has a bad header: dim is 65, must be a multiple of 64$/],
  ];
  for (const [name, code, status, cause] of cases) {
    it(`${name}: ${code}, as halvo info explains it`, needsTool, () => {
      const file = fixtures()[name];
      assert.throws(() => new halvo.Model(file), (e) => {
        assert.ok(e instanceof halvo.HalvoError && e instanceof Error);
        assert.equal(e.name, 'HalvoError');
        assert.equal(e.code, code);
        assert.equal(e.status, status);
        assert.equal(e.status, halvo.constants[code.replace('HALVO_', '')]);
        assert.equal(e.path, file);
        assert.match(e.message, cause);
        assert.equal(`halvo info: ${e.message}\n`, toolFailure('info', file).stderr);
        return true;
      });
    });
  }
});

describe('open models', () => {
  it('past the most a process may hold: HALVO_ERR_LIMIT, until one is closed', () => {
    const file = model('tiny');
    const child = runNode(`const file = ${JSON.stringify(file)};
      const models = [];
      let refused;
      try {
        for (;;) models.push(new halvo.Model(file));
      } catch (e) {
        refused = e;
      }
      models.pop().close();
      new halvo.Model(file);
      console.log(JSON.stringify([models.length + 1, refused instanceof halvo.HalvoError, refused.code,
        refused.status, refused.path, refused.message]));`);
    assert.equal(child.timedOut, false);
    assert.equal(child.stderr, '');
    assert.deepEqual(JSON.parse(child.stdout), [4096, true, 'HALVO_ERR_LIMIT', null, file,
      `${file} is not opened: 4096 models are open at once, the most one process may hold; close one first`]);
  });
});
