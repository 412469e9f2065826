'use strict';
// The checks of every argument the package takes, with messages that say
// what was expected and what was given: TypeError for a value of the wrong
// kind, RangeError for one of the right kind out of range. Values leave
// here in the form the addon takes: Uint8Arrays, Numbers, a Uint32Array.

const kMaxNonce = 0xffffffff;
const kNonces = 2 ** 32;

function describe(value) {
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  switch (typeof value) {
    case 'string':
      return `a string (${JSON.stringify(value.length > 20 ? value.slice(0, 20) + '...' : value)})`;
    case 'number':
      return `a number (${value})`;
    case 'bigint':
      return `a BigInt (${value}n)`;
    case 'boolean':
      return `a boolean (${value})`;
    case 'symbol':
      return 'a symbol';
    case 'function':
      return 'a function';
    default:
      break;
  }
  if (Buffer.isBuffer(value)) return `a Buffer of ${value.length} bytes`;
  if (ArrayBuffer.isView(value)) {
    const name = value.constructor?.name ?? 'typed array';
    return `a${/^[AEIOU]/.test(name) ? 'n' : ''} ${name} of ${value.length} elements`;
  }
  if (Array.isArray(value)) return `an Array of ${value.length} elements`;
  const name = value.constructor?.name;
  return name && name !== 'Object' ? `an instance of ${name}` : 'an object';
}

function typeError(message) {
  const e = new TypeError(message);
  e.code = 'ERR_INVALID_ARG_TYPE';
  return e;
}

function rangeError(message) {
  const e = new RangeError(message);
  e.code = 'ERR_OUT_OF_RANGE';
  return e;
}

// An integer from lo to hi, as a Number, from a Number or a BigInt; never
// wrapped or rounded.
function integer(value, what, lo, hi) {
  if (typeof value === 'number') {
    if (Number.isInteger(value) && value >= lo && value <= hi) return value;
    throw rangeError(`${what} must be an integer from ${lo} to ${hi}, not ${value}`);
  }
  if (typeof value === 'bigint') {
    if (value >= BigInt(lo) && value <= BigInt(hi)) return Number(value);
    throw rangeError(`${what} must be an integer from ${lo} to ${hi}, not ${value}n`);
  }
  throw typeError(`${what} must be a Number or BigInt from ${lo} to ${hi}, not ${describe(value)}`);
}

function nonce(value, what = 'nonce') {
  return integer(value, what, 0, kMaxNonce);
}

// The number of nonces from start on: none may pass 2^32 - 1.
function count(value, start, what = 'count') {
  return integer(value, what, 0, kNonces - start);
}

function bigU64(value, what) {
  if (typeof value === 'number') {
    if (Number.isSafeInteger(value) && value >= 0) return BigInt(value);
    throw rangeError(`${what} must be an integer from 0 to 2^64 - 1, not ${value}` +
      (Number.isInteger(value) && value > 0 ? ' (above 2^53 - 1, pass a BigInt)' : ''));
  }
  if (typeof value === 'bigint') {
    if (value >= 0n && value < 2n ** 64n) return value;
    throw rangeError(`${what} must be an integer from 0 to 2^64 - 1, not ${value}n`);
  }
  throw typeError(`${what} must be a Number or BigInt from 0 to 2^64 - 1, not ${describe(value)}`);
}

// A Buffer or Uint8Array of exactly `length` bytes.
function bytes(value, what, length) {
  if (!(value instanceof Uint8Array))
    throw typeError(`${what} must be a Buffer or Uint8Array of ${length} bytes, not ${describe(value)}`);
  if (value.length !== length)
    throw rangeError(`${what} must be ${length} bytes long, not ${value.length}`);
  return value;
}

function anyBytes(value, what) {
  if (!(value instanceof Uint8Array))
    throw typeError(`${what} must be a Buffer or Uint8Array, not ${describe(value)}`);
  return value;
}

// n rows of 32 bytes, from an Array of them or one packed buffer of
// 32 * n bytes, as one packed Uint8Array.
function rows(value, what) {
  if (value instanceof Uint8Array) {
    if (value.length % 32 !== 0)
      throw rangeError(`${what} as one buffer must hold a multiple of 32 bytes, not ${value.length}`);
    return value;
  }
  if (!Array.isArray(value))
    throw typeError(`${what} must be an Array of 32-byte Buffers or Uint8Arrays, or one buffer of ` +
      `32 bytes each, not ${describe(value)}`);
  const packed = new Uint8Array(32 * value.length);
  // The element's name is made only for the message: per element, it
  // would cost more than the copy.
  for (let i = 0; i < value.length; i++) {
    const row = value[i];
    if (!(row instanceof Uint8Array) || row.length !== 32) bytes(row, `${what}[${i}]`, 32);
    packed.set(row, 32 * i);
  }
  return packed;
}

function nonceArray(value, what = 'nonces') {
  if (value instanceof Uint32Array) return value;
  if (!Array.isArray(value))
    throw typeError(`${what} must be an Array of Numbers or BigInts from 0 to ${kMaxNonce}, or a ` +
      `Uint32Array, not ${describe(value)}`);
  const out = new Uint32Array(value.length);
  for (let i = 0; i < value.length; i++) {
    const v = value[i];
    out[i] = Number.isInteger(v) && v >= 0 && v <= kMaxNonce ? v : nonce(v, `${what}[${i}]`);
  }
  return out;
}

// An options object of these keys, or undefined.
function options(value, what, keys) {
  if (value === undefined) return {};
  if (value === null || typeof value !== 'object' || Array.isArray(value))
    throw typeError(`${what} must be an object, not ${describe(value)}`);
  for (const key of Object.keys(value)) {
    if (!keys.includes(key))
      throw typeError(`${what} has no option ${JSON.stringify(key)}; it takes ${keys.join(', ')}`);
  }
  return value;
}

function threads(value, fallback, maxThreads) {
  if (value === undefined) return fallback;
  return integer(value, 'threads', 1, maxThreads);
}

function boolean(value, what) {
  if (typeof value !== 'boolean') throw typeError(`${what} must be a boolean, not ${describe(value)}`);
  return value;
}

function path(value, what = 'path') {
  if (value instanceof URL) {
    if (value.protocol !== 'file:')
      throw typeError(`${what} must be a string or a file: URL, not a ${value.protocol} URL`);
    value = require('node:url').fileURLToPath(value);
  }
  if (typeof value !== 'string') throw typeError(`${what} must be a string or a file: URL, not ${describe(value)}`);
  if (value.length === 0) throw typeError(`${what} must not be empty`);
  if (value.includes('\0')) throw typeError(`${what} must not hold a NUL character`);
  return value;
}

function signal(value) {
  if (value === undefined) return undefined;
  if (!(value instanceof AbortSignal)) throw typeError(`signal must be an AbortSignal, not ${describe(value)}`);
  return value;
}

module.exports = {
  anyBytes,
  bigU64,
  boolean,
  bytes,
  count,
  describe,
  integer,
  nonce,
  nonceArray,
  options,
  path,
  rangeError,
  rows,
  signal,
  threads,
  typeError,
};
