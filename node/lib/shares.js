'use strict';
// The share-checking side of the package: the shares of a list converted
// one at a time, so that a malformed one gets a verdict of its own rather
// than refusing the call; the verdicts as objects; the set of accepted
// shares; and the verifier that batches shares sent one at a time. The
// checks themselves are the addon's.
const native = require('./native.js');
const args = require('./args.js');

const names = native.verdictNames;
const kError = names.indexOf('error');

// A minimum of zero bits from an options object: 0 when absent.
function zeroBitsOption(value) {
  return value === undefined ? 0 : args.integer(value, 'zeroBits', 0, 256);
}

// The rows of a list given as an Array of 32-byte buffers or one packed
// buffer; in an Array, an element that is not 32 bytes is that share's
// reason to be an 'error'.
function rowsOf(value, what, n, shared, reasons) {
  if (value instanceof Uint8Array) {
    if (shared && value.length === 32) return value;
    if (value.length !== 32 * n)
      throw args.rangeError(`${what} as one buffer must hold 32 bytes for each of the ${n} shares, ` +
        `not ${value.length}`);
    return value;
  }
  if (!Array.isArray(value))
    throw args.typeError(`${what} must be an Array of 32-byte Buffers or Uint8Arrays, or one buffer ` +
      `of 32 bytes each, not ${args.describe(value)}`);
  if (value.length !== n)
    throw args.rangeError(`${what} must have one element for each of the ${n} shares, not ${value.length}`);
  const packed = new Uint8Array(32 * n);
  for (let i = 0; i < n; i++) {
    const v = value[i];
    if (v instanceof Uint8Array && v.length === 32) packed.set(v, 32 * i);
    else if (!reasons.has(i)) reasons.set(i, `${what}[${i}] must be 32 bytes, not ${args.describe(v)}`);
  }
  return packed;
}

// The well-formed shares of a list, packed for the addon, with the reasons
// of the others by position.
function shareList(seeds, nonces, digests) {
  const reasons = new Map();
  let n;
  let packedNonces;
  if (nonces instanceof Uint32Array) {
    n = nonces.length;
    packedNonces = nonces;
  } else if (Array.isArray(nonces)) {
    n = nonces.length;
    packedNonces = new Uint32Array(n);
    for (let i = 0; i < n; i++) {
      const v = nonces[i];
      if (Number.isInteger(v) && v >= 0 && v <= 0xffffffff) packedNonces[i] = v;
      else if (typeof v === 'bigint' && v >= 0n && v <= 0xffffffffn) packedNonces[i] = Number(v);
      else reasons.set(i, `nonces[${i}] must be an integer from 0 to 4294967295, not ${args.describe(v)}`);
    }
  } else {
    throw args.typeError('nonces must be an Array of Numbers or BigInts from 0 to 4294967295, or a ' +
      `Uint32Array, not ${args.describe(nonces)}`);
  }
  const shared = !Array.isArray(seeds) && seeds instanceof Uint8Array && seeds.length === 32;
  let s = rowsOf(seeds, 'seeds', n, true, reasons);
  let d = rowsOf(digests, 'digests', n, false, reasons);
  const stride = shared ? 0 : 32;
  let index = null;
  let u = packedNonces;
  if (reasons.size > 0) {
    // Only the well-formed shares go to the addon.
    index = [];
    for (let i = 0; i < n; i++) if (!reasons.has(i)) index.push(i);
    u = new Uint32Array(index.length);
    const ds = new Uint8Array(32 * index.length);
    const ss = shared ? s : new Uint8Array(32 * index.length);
    index.forEach((i, k) => {
      u[k] = packedNonces[i];
      ds.set(d.subarray(32 * i, 32 * i + 32), 32 * k);
      if (!shared) ss.set(s.subarray(32 * i, 32 * i + 32), 32 * k);
    });
    s = ss;
    d = ds;
  }
  return { n, seeds: s, stride, nonces: u, digests: d, index, reasons };
}

function verdictOf(code, bits) {
  const verdict = names[code];
  return verdict === 'mismatch' ? { verdict } : { verdict, zeroBits: bits };
}

// The verdicts of a list, in its order, from the addon's [codes, zero bits]
// for its well-formed shares.
function verdicts(list, [codes, bits]) {
  const out = new Array(list.n);
  if (list.index === null) {
    for (let i = 0; i < list.n; i++) out[i] = verdictOf(codes[i], bits.readUInt16LE(2 * i));
    return out;
  }
  for (const [i, reason] of list.reasons) out[i] = { verdict: names[kError], reason };
  list.index.forEach((i, k) => {
    out[i] = verdictOf(codes[k], bits.readUInt16LE(2 * k));
  });
  return out;
}

function zeroBits(digest) {
  return native.zeroBits(args.bytes(digest, 'digest', 32));
}

// The (seed, nonce) pairs of accepted shares, so that one sent again is a
// 'duplicate': the nonces of at most maxSeeds seeds (the oldest seed's go
// first when a new one arrives), at most maxNonces a seed (a share past
// that is 'seed_full'). maxBytes is the most it takes.
class ShareSet {
  #handle;
  #maxBytes;
  constructor(options) {
    const o = args.options(options, 'options', ['maxSeeds', 'maxNonces']);
    const seeds = o.maxSeeds === undefined ? 1 : args.integer(o.maxSeeds, 'maxSeeds', 1, 2 ** 20);
    const nonces = o.maxNonces === undefined ? 2 ** 20 : args.integer(o.maxNonces, 'maxNonces', 1, 2 ** 30);
    [this.#handle, this.#maxBytes] = native.shareSet(seeds, nonces);
  }
  static handleOf(set) {
    if (set === undefined) return null;
    if (!(set instanceof ShareSet)) throw args.typeError(`duplicates must be a ShareSet, not ${args.describe(set)}`);
    return set.#handle;
  }
  // Drops one seed's nonces (when the pool moves on from it).
  forget(seed) {
    native.shareSetForget(this.#handle, args.bytes(seed, 'seed', 32));
  }
  clear() {
    native.shareSetForget(this.#handle, null);
  }
  get bytes() {
    return native.shareSetBytes(this.#handle);
  }
  get maxBytes() {
    return this.#maxBytes;
  }
}

// Shares checked by checkShares on the thread pool: the verdicts in order.
function checkShares(handle, seeds, nonces, digests, options) {
  const o = args.options(options, 'options', ['zeroBits', 'threads', 'duplicates']);
  const bits = zeroBitsOption(o.zeroBits);
  const threads = args.threads(o.threads, 1, native.maxThreads);
  const set = ShareSet.handleOf(o.duplicates);
  const list = shareList(seeds, nonces, digests);
  return native.checkShares(handle, list.seeds, list.stride, list.nonces, list.digests, bits, threads, set)
    .then((r) => verdicts(list, r));
}

// Gathers the shares sent within maxDelayMs of each other (or up to
// maxBatch) and checks them in one pass, on threads of its own. The lone
// shares of one turn of the event loop go to the addon in one call, and a
// batch's verdicts come back in one call of #answer.
class Verifier {
  #handle;
  #waiting = new Map(); // id -> [resolve, reject]
  #nextId = 0;
  #turn = null; // the shares of this turn, not yet sent
  constructor(model, options) {
    const o = args.options(options, 'options', ['maxDelayMs', 'maxBatch', 'threads', 'duplicates']);
    const delay = o.maxDelayMs === undefined ? 1 : o.maxDelayMs;
    if (typeof delay !== 'number' || !(delay >= 0 && delay <= 1e6))
      throw args.rangeError(`maxDelayMs must be a number from 0 to 1000000, not ${args.describe(delay)}`);
    const batch = o.maxBatch === undefined ? 64 : args.integer(o.maxBatch, 'maxBatch', 1, 2 ** 20);
    const threads = args.threads(o.threads, 1, native.maxThreads);
    const waiting = this.#waiting;
    this.#handle = native.verifier(model, Math.round(delay * 1000), batch, threads,
      ShareSet.handleOf(o.duplicates), (ids, values, error) => {
        for (let k = 0; k < ids.length; k++) {
          const [resolve, reject] = waiting.get(ids[k]);
          waiting.delete(ids[k]);
          const v = values[k];
          if (v < 0) reject(error);
          else resolve(verdictOf(v >> 9, v & 511));
        }
      });
  }

  // The verdict on one share.
  check(seed, nonce, digest, options) {
    try {
      const o = args.options(options, 'options', ['zeroBits']);
      const bits = zeroBitsOption(o.zeroBits);
      const s = args.bytes(seed, 'seed', 32);
      const n = args.nonce(nonce);
      const d = args.bytes(digest, 'digest', 32);
      return new Promise((resolve, reject) => this.#queue(s, n, d, bits, resolve, reject));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  #queue(seed, nonce, digest, bits, resolve, reject) {
    let t = this.#turn;
    if (t === null) {
      t = this.#turn = { first: this.#nextId, shares: [] };
      setImmediate(() => this.#send());
    }
    t.shares.push(seed, nonce, digest, bits);
    this.#waiting.set(this.#nextId++, [resolve, reject]);
  }

  #send() {
    if (this.#turn === null) return; // sent by close()
    const { first, shares } = this.#turn;
    this.#turn = null;
    const n = shares.length / 4;
    const seeds = Buffer.allocUnsafe(32 * n);
    const digests = Buffer.allocUnsafe(32 * n);
    const nonces = new Uint32Array(n);
    const bits = new Uint16Array(n);
    for (let k = 0; k < n; k++) {
      seeds.set(shares[4 * k], 32 * k);
      nonces[k] = shares[4 * k + 1];
      digests.set(shares[4 * k + 2], 32 * k);
      bits[k] = shares[4 * k + 3];
    }
    let error;
    try {
      error = native.verifierSubmitLone(this.#handle, first, seeds, nonces, digests, bits);
    } catch (e) {
      error = e;
    }
    if (error === undefined) return;
    for (let id = first; id < first + n; id++) {
      this.#waiting.get(id)[1](error);
      this.#waiting.delete(id);
    }
  }

  // Whether one share is good.
  async verify(seed, nonce, digest, options) {
    return (await this.check(seed, nonce, digest, options)).verdict === 'ok';
  }

  // The verdicts on a list, checked in pieces that take turns with the
  // lone shares.
  async checkMany(seeds, nonces, digests, options) {
    const o = args.options(options, 'options', ['zeroBits']);
    const bits = zeroBitsOption(o.zeroBits);
    const list = shareList(seeds, nonces, digests);
    if (list.nonces.length === 0) return verdicts(list, [Buffer.alloc(0), Buffer.alloc(0)]);
    return verdicts(list, await native.verifierSubmit(this.#handle, list.seeds, list.stride, list.nonces,
      list.digests, bits));
  }

  // Answers every share in flight (or, with {reject: true}, rejects those
  // not yet in a batch) and refuses later ones. Closing again does nothing.
  close(options) {
    const o = args.options(options, 'options', ['reject']);
    this.#send();
    native.verifierClose(this.#handle, o.reject === undefined ? false : args.boolean(o.reject, 'reject'));
  }

  // Batches checked so far and the shares in them.
  get stats() {
    const [batches, shares] = native.verifierStats(this.#handle);
    return { batches, shares };
  }
}

module.exports = { ShareSet, Verifier, checkShares, zeroBits, zeroBitsOption };
