'use strict';
// A pool's share-checking endpoint. POST /shares with one share a line,
// `SEED NONCE DIGEST` (seed and digest as 64 hex digits, as `halvo verify
// --batch` reads them), answers one line a share, in order: `ok BITS`,
// `too_few_zero_bits BITS`, `duplicate BITS`, `seed_full BITS`,
// `mismatch` or `error REASON`.
//
//   node share-server.js MODEL [--port 8080] [--host 127.0.0.1] [--zero-bits 16]
//                              [--threads 1] [--max-body 16777216]
//
// The body is decoded chunk by chunk as it arrives, straight into packed
// buffers, so no request holds the event loop for long; every share goes
// through one verifier, which checks the lone ones together in batches and
// cuts large requests into pieces that take turns with them. A share
// accepted once is a duplicate after that, whatever the case of its hex.
const http = require('node:http');
const { parseArgs } = require('node:util');
const { Model, ShareSet } = require('halvo');

const { values: o, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    port: { type: 'string', default: '8080' },
    host: { type: 'string', default: '127.0.0.1' },
    'zero-bits': { type: 'string', default: '16' },
    threads: { type: 'string', default: '1' },
    'max-body': { type: 'string', default: String(16 << 20) },
  },
});
const model = new Model(positionals[0]);
const zeroBits = Number(o['zero-bits']);
const maxBody = Number(o['max-body']);
// The verifier's threads are its own, beside libuv's pool, which this
// server leaves to Node's I/O.
const accepted = new ShareSet({ maxSeeds: 4 });
const verifier = model.verifier({ maxDelayMs: 1, maxBatch: 64, threads: Number(o.threads), duplicates: accepted });

// The shares of a body, decoded as its chunks arrive: the well-formed
// ones packed, the reasons of the others by line.
class ShareDecoder {
  constructor() {
    this.count = 0; // well-formed shares
    this.lines = 0;
    this.rest = '';
    this.reasons = new Map();
    this.grow(1024);
  }
  grow(capacity) {
    const seeds = Buffer.alloc(32 * capacity);
    const nonces = new Uint32Array(capacity);
    const digests = Buffer.alloc(32 * capacity);
    if (this.seeds) {
      this.seeds.copy(seeds);
      nonces.set(this.nonces);
      this.digests.copy(digests);
    }
    Object.assign(this, { seeds, nonces, digests, capacity });
  }
  write(text) {
    const lines = (this.rest + text).split('\n');
    this.rest = lines.pop();
    for (const line of lines) this.line(line);
  }
  end() {
    if (this.rest.trim() !== '') this.line(this.rest);
  }
  line(text) {
    const fields = text.trim().split(/\s+/);
    if (fields.length === 1 && fields[0] === '') return;
    const n = this.lines++;
    const hex = /^[0-9a-fA-F]{64}$/;
    let reason;
    if (fields.length !== 3) reason = `expected 3 fields, SEED NONCE DIGEST, found ${fields.length}`;
    else if (!hex.test(fields[0])) reason = 'the seed must be 64 hex digits';
    else if (!/^\d{1,10}$/.test(fields[1]) || Number(fields[1]) > 0xffffffff) reason = 'the nonce must be an integer from 0 to 4294967295';
    else if (!hex.test(fields[2])) reason = 'the digest must be 64 hex digits';
    if (reason !== undefined) return this.reasons.set(n, reason);
    if (this.count === this.capacity) this.grow(2 * this.capacity);
    this.seeds.write(fields[0], 32 * this.count, 'hex');
    this.nonces[this.count] = Number(fields[1]);
    this.digests.write(fields[2], 32 * this.count, 'hex');
    this.count++;
  }
  // The answer's lines, given the verdicts of the well-formed shares.
  answer(verdicts) {
    const out = new Array(this.lines);
    let k = 0;
    for (let n = 0; n < this.lines; n++) {
      const reason = this.reasons.get(n);
      const v = reason === undefined ? verdicts[k++] : undefined;
      out[n] = reason !== undefined ? `error ${reason}` : v.zeroBits === undefined ? v.verdict : `${v.verdict} ${v.zeroBits}`;
    }
    return out.join('\n') + (this.lines > 0 ? '\n' : '');
  }
}

// The shares of the request, or undefined once it has been answered (too
// large, or the client gone).
async function readShares(req, res) {
  const decoder = new ShareDecoder();
  let bytes = 0;
  req.setEncoding('utf8');
  try {
    for await (const chunk of req) {
      bytes += Buffer.byteLength(chunk);
      if (bytes > maxBody) {
        res.writeHead(413, { connection: 'close' }).end(`the body is larger than ${maxBody} bytes\n`);
        req.destroy();
        return undefined;
      }
      decoder.write(chunk);
    }
  } catch {
    return undefined; // the client went away mid-upload
  }
  decoder.end();
  return decoder;
}

async function check(d) {
  if (d.count === 0) return [];
  const seeds = d.seeds.subarray(0, 32 * d.count);
  const digests = d.digests.subarray(0, 32 * d.count);
  if (d.count === 1) return [await verifier.check(seeds, d.nonces[0], digests, { zeroBits })];
  return verifier.checkMany(seeds, d.nonces.subarray(0, d.count), digests, { zeroBits });
}

const server = http.createServer(async (req, res) => {
  req.on('error', () => {});
  if (req.method !== 'POST' || req.url !== '/shares') return res.writeHead(404).end('POST /shares\n');
  const shares = await readShares(req, res);
  if (shares === undefined) return;
  try {
    const body = shares.answer(await check(shares));
    res.writeHead(200, { 'content-type': 'text/plain' }).end(body);
  } catch (e) {
    // A model that cannot be used any more (HalvoError) is the server's fault.
    res.writeHead(500, { 'content-type': 'text/plain' }).end(`${e.message}\n`);
  }
});
server.listen(Number(o.port), o.host, () =>
  console.log(`checking shares of ${zeroBits} zero bits against ${model.path} (${model.fingerprint}) on ${o.host} port ${server.address().port}`));
