'use strict';
// halvo for Node.js: exact digests of a model file, a seed and a nonce.
// Single digests are computed on the calling thread; everything that can
// take long (digestAsync, digests, verifyMany, search) runs on the libuv
// thread pool and returns a promise, so the event loop keeps turning.
const { constants: bufferConstants } = require('node:buffer');
const { inspect } = require('node:util');
const native = require('./lib/native.js');
const args = require('./lib/args.js');
const shares = require('./lib/shares.js');

// A model file that cannot be used: refused when opened (code
// 'HALVO_ERR_OPEN', 'HALVO_ERR_SIZE', 'HALVO_ERR_MAP' or 'HALVO_ERR_FORMAT',
// with the library's status), not opened as the process holds the most
// models it may ('HALVO_ERR_LIMIT'), cut short while in use
// ('HALVO_ERR_CHANGED'), used after close() ('HALVO_ERR_CLOSED'), or not
// written by generate() ('HALVO_ERR_WRITE'). The message names the file
// and the cause.
class HalvoError extends Error {
  constructor(message, code, status, path) {
    super(message);
    this.name = 'HalvoError';
    this.code = code;
    this.status = status;
    this.path = path;
  }
}
native.setup(HalvoError);
// The pool's threads are joined when the process exits, after the 'exit'
// event (process.exit(), an uncaught exception): the calls still running
// on them are told to stop first. A worker's teardown stops its own.
process.on('exit', native.stopAll);

const constants = Object.freeze({
  OK: 0,
  ERR_OPEN: -1,
  ERR_SIZE: -2,
  ERR_MAP: -3,
  ERR_FORMAT: -4,
});

function hex64(v) {
  return v.toString(16).padStart(16, '0');
}

class Model {
  #handle;
  #path;
  #layers;
  #dim;
  #hidden;
  #size;
  #fingerprint;

  // Opens, maps and validates the model file at `path` (a string or a
  // file: URL); throws HalvoError when the file is refused. At most 4096
  // models are open at once in a process, its workers included. The
  // mapping is collapsed into huge pages where the kernel can, unless
  // options.hugePages is false.
  constructor(path, options) {
    const name = args.path(path);
    const o = args.options(options, 'options', ['hugePages']);
    const hugePages = o.hugePages === undefined ? true : args.boolean(o.hugePages, 'hugePages');
    const [handle, layers, dim, hidden, size, fingerprint] = native.open(name, hugePages);
    this.#handle = handle;
    this.#path = name;
    this.#layers = layers;
    this.#dim = dim;
    this.#hidden = hidden;
    this.#size = size;
    this.#fingerprint = hex64(fingerprint);
  }

  get path() {
    return this.#path;
  }
  get layers() {
    return this.#layers;
  }
  get dim() {
    return this.#dim;
  }
  get hidden() {
    return this.#hidden;
  }
  get size() {
    return this.#size;
  }
  get fingerprint() {
    return this.#fingerprint;
  }
  get closed() {
    return native.isClosed(this.#handle);
  }

  [inspect.custom]() {
    return `Model <${this.#path}${this.closed ? ' (closed)' : ''}: ${this.#layers} layers, dim ${this.#dim}, ` +
      `hidden ${this.#hidden}, fingerprint ${this.#fingerprint}>`;
  }

  // Refuses every later call at once; the mapping goes when the calls
  // still running have returned. Closing again does nothing.
  close() {
    native.close(this.#handle);
  }

  digest(seed, nonce) {
    return native.digest(this.#handle, args.bytes(seed, 'seed', 32), args.nonce(nonce),
      Buffer.allocUnsafe(32));
  }

  // Whether digest is the digest of seed and nonce, with at least zeroBits
  // zero bits (0 by default).
  verify(seed, nonce, digest, options) {
    const o = args.options(options, 'options', ['zeroBits']);
    const s = args.bytes(seed, 'seed', 32);
    const v = args.nonce(nonce);
    const d = args.bytes(digest, 'digest', 32);
    if (o.zeroBits === undefined) return native.verify(this.#handle, s, v, d);
    return native.verifyShare(this.#handle, s, v, d, shares.zeroBitsOption(o.zeroBits));
  }

  async verifyAsync(seed, nonce, digest, options) {
    const o = args.options(options, 'options', ['zeroBits']);
    return native.verifyShareAsync(this.#handle, args.bytes(seed, 'seed', 32), args.nonce(nonce),
      args.bytes(digest, 'digest', 32), shares.zeroBitsOption(o.zeroBits));
  }

  async digestAsync(seed, nonce) {
    return native.digestAsync(this.#handle, args.bytes(seed, 'seed', 32), args.nonce(nonce));
  }

  // A verdict for each share, in order: {verdict, zeroBits} with verdict
  // 'ok', 'too_few_zero_bits', 'duplicate' or 'seed_full' (the last two
  // with options.duplicates, a ShareSet), {verdict: 'mismatch'}, or
  // {verdict: 'error', reason} for a share that could not be read.
  async checkShares(seeds, nonces, digests, options) {
    return shares.checkShares(this.#handle, seeds, nonces, digests, options);
  }

  // A verifier that batches the shares sent to it one at a time.
  verifier(options) {
    return new shares.Verifier(this.#handle, options);
  }

  // The digests of nonces start .. start + count - 1, packed: digest i is
  // bytes 32 * i to 32 * i + 31.
  async digests(seed, start, count, options) {
    const o = args.options(options, 'options', ['threads']);
    const s = args.bytes(seed, 'seed', 32);
    const first = args.nonce(start, 'start');
    const n = args.count(count, first);
    const bytes = 32 * n;
    if (bytes > bufferConstants.MAX_LENGTH)
      throw args.rangeError(`count ${n} asks for ${bytes} bytes, more than a Buffer can hold`);
    return native.digests(this.#handle, s, first, n, args.threads(o.threads, 1, native.maxThreads));
  }

  // Whether digests[i] is the digest of seeds[i] and nonces[i], for every i,
  // in order. seeds and digests are Arrays of 32-byte buffers or one packed
  // buffer; seeds may also be one 32-byte seed that every nonce shares.
  async verifyMany(seeds, nonces, digests, options) {
    const o = args.options(options, 'options', ['threads', 'zeroBits']);
    const packedSeeds = args.rows(seeds, 'seeds');
    const n = args.nonceArray(nonces);
    const packedDigests = args.rows(digests, 'digests');
    const threads = args.threads(o.threads, 1, native.maxThreads);
    const shared = !Array.isArray(seeds) && packedSeeds.length === 32;
    const seedRows = shared ? n.length : packedSeeds.length / 32;
    if (seedRows !== n.length || packedDigests.length / 32 !== n.length)
      throw args.rangeError('seeds, nonces and digests must be of the same length, not ' +
        `${shared ? 'one shared seed' : packedSeeds.length / 32}, ${n.length} and ` +
        `${packedDigests.length / 32}`);
    if (o.zeroBits !== undefined) {
      const [codes] = await native.checkShares(this.#handle, packedSeeds, shared ? 0 : 32, n, packedDigests,
        shares.zeroBitsOption(o.zeroBits), threads, null);
      return Array.from(codes, (c) => native.verdictNames[c] === 'ok');
    }
    const ok = await native.verifyMany(this.#handle, packedSeeds, shared ? 0 : 32, n, packedDigests,
      threads);
    const out = new Array(ok.length);
    for (let i = 0; i < ok.length; i++) out[i] = ok[i] === 1;
    return out;
  }

  // The smallest nonce from start whose digest has its lowest zeroBits bits
  // zero (bit k being bit k % 8 of byte k / 8), or null when none of the
  // range does. An aborted signal rejects with its reason.
  async search(seed, zeroBits, options) {
    const o = args.options(options, 'options', ['start', 'count', 'threads', 'signal']);
    const s = args.bytes(seed, 'seed', 32);
    const bits = args.integer(zeroBits, 'zeroBits', 0, 256);
    // State element j goes to digest bit j % 256: below 256, the bits from
    // dim on are always zero, and no nonce could qualify.
    const settable = Math.min(this.#dim, 256);
    if (bits > settable)
      throw args.rangeError(`zeroBits ${bits} exceeds the ${settable} digest bits a model of dim ` +
        `${this.#dim} can set; no digest has more zero bits`);
    const start = o.start === undefined ? 0 : args.nonce(o.start, 'start');
    const n = o.count === undefined ? 2 ** 32 - start : args.count(o.count, start);
    const threads = args.threads(o.threads, native.availableCores(), native.maxThreads);
    const signal = args.signal(o.signal);
    signal?.throwIfAborted();
    const stop = new Int32Array(1);
    const running = native.search(this.#handle, s, bits, start, n, threads, stop);
    if (signal === undefined) return running;
    // An abort rejects at once, whether the search runs or still waits for
    // a pool thread; the work stops, or does nothing once its turn comes.
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        Atomics.store(stop, 0, 1);
        reject(signal.reason);
      };
      signal.addEventListener('abort', onAbort, { once: true });
      running.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
    });
  }
}

// The sign vector that evaluation starts from: count elements of +1 and -1,
// count a multiple of 64 from 0 to 2147483584.
function expand(seed, nonce, count) {
  const s = args.bytes(seed, 'seed', 32);
  const v = args.nonce(nonce);
  const n = args.integer(count, 'count', 0, 2147483584);
  if (n % 64 !== 0) throw args.rangeError(`count must be a multiple of 64, not ${n}`);
  return native.expand(s, v, n);
}

// The 64-bit word-wise FNV-1a of the bytes, as the fingerprint uses it: the
// length % 8 trailing bytes are left out.
function fnv64(data) {
  return native.fnv64(args.anyBytes(data, 'data'));
}

// Writes the model that `halvo gen` writes for the same arguments: weights
// from the splitmix64 stream of seed (0 to 2^64 - 1). An existing file is
// kept (HalvoError 'HALVO_ERR_WRITE') unless force is true.
function generate(path, layers, dim, hidden, options) {
  const o = args.options(options, 'options', ['seed', 'force']);
  const name = args.path(path);
  const l = args.integer(layers, 'layers', 1, 2147483647);
  const d = args.integer(dim, 'dim', 1, 2147483647);
  const h = args.integer(hidden, 'hidden', 1, 2147483647);
  const seed = o.seed === undefined ? 0n : args.bigU64(o.seed, 'seed');
  const force = o.force === undefined ? false : args.boolean(o.force, 'force');
  native.generate(name, l, d, h, seed, force);
}

module.exports = {
  Model,
  HalvoError,
  expand,
  fnv64,
  generate,
  zeroBits: shares.zeroBits,
  ShareSet: shares.ShareSet,
  constants,
  availableCores: native.availableCores,
  version: native.version,
};
