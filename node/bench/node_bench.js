'use strict';
// The package beside the tool and the C library, side by side in one run:
// verifyMany against `halvo verify --batch` and search against `halvo
// search` at equal threads, and one digest() call against one halvo_eval
// call from C. Each is the best of ROUNDS alternating rounds; the ratios
// are the package's rate over the other's.
//
//   node node_bench.js --tool HALVO --eval-call EVAL_CALL_BENCH --model DEFAULT.hlvo
//                      --tiny TINY.hlvo [--threads T] [--shares N] [--zero-bits K] [--rounds R]
//
// HALVO_NODE_PACKAGE names the package (a build tree's node/ directory);
// EVAL_CALL_BENCH is python/bench/eval_call_bench.c's program.
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');

const halvo = require(path.resolve(process.env.HALVO_NODE_PACKAGE ?? path.join(__dirname, '..')));
const { values: o } = parseArgs({
  options: {
    tool: { type: 'string' },
    'eval-call': { type: 'string' },
    model: { type: 'string' },
    tiny: { type: 'string' },
    threads: { type: 'string', default: String(halvo.availableCores()) },
    shares: { type: 'string', default: '200000' },
    'zero-bits': { type: 'string', default: '18' },
    rounds: { type: 'string', default: '5' },
  },
});
const threads = Number(o.threads);
const rounds = Number(o.rounds);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-node-bench-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;
const now = () => process.hrtime.bigint();
// The seconds a run of the tool takes; status 1 is a verdict (a mismatch
// among the shares), not a failure.
function timeProcess(argv) {
  const t0 = now();
  try {
    execFileSync(o.tool, argv, { stdio: ['ignore', 'ignore', 'ignore'] });
  } catch (e) {
    if (e.status !== 1) throw e;
  }
  return seconds(t0);
}

async function verifyBench(model) {
  const n = Number(o.shares);
  const seeds = Buffer.alloc(32 * n);
  const nonces = new Uint32Array(n);
  for (let i = 0; i < n; i++) {
    crypto.createHash('sha256').update(`share ${i % 1000}`).digest().copy(seeds, 32 * i);
    nonces[i] = i;
  }
  // The digests of the shares, a tenth of them spoilt.
  const digests = Buffer.alloc(32 * n);
  for (let i = 0; i < n; i += 4096) {
    const m = Math.min(4096, n - i);
    const part = await Promise.all(Array.from({ length: m }, (_, j) => model.digestAsync(seeds.subarray(32 * (i + j), 32 * (i + j) + 32), i + j)));
    part.forEach((p, j) => p.copy(digests, 32 * (i + j)));
  }
  for (let i = 9; i < n; i += 10) digests[32 * i] ^= 1;
  const lines = [];
  for (let i = 0; i < n; i++) {
    lines.push(`${seeds.toString('hex', 32 * i, 32 * i + 32)} ${i} ${digests.toString('hex', 32 * i, 32 * i + 32)}\n`);
  }
  const batch = path.join(work, 'shares.txt');
  fs.writeFileSync(batch, lines.join(''));
  let toolBest = Infinity;
  let nodeBest = Infinity;
  let arraysBest = Infinity;
  const seedList = Array.from({ length: n }, (_, i) => seeds.subarray(32 * i, 32 * i + 32));
  const digestList = Array.from({ length: n }, (_, i) => digests.subarray(32 * i, 32 * i + 32));
  const nonceList = Array.from(nonces);
  for (let r = 0; r < rounds; r++) {
    toolBest = Math.min(toolBest, timeProcess(['verify', o.model, '--batch', batch, '--threads', String(threads)]));
    let t0 = now();
    const ok = await model.verifyMany(seeds, nonces, digests, { threads });
    nodeBest = Math.min(nodeBest, seconds(t0));
    if (ok.filter(Boolean).length !== n - Math.floor(n / 10)) throw new Error('wrong verdicts');
    t0 = now();
    await model.verifyMany(seedList, nonceList, digestList, { threads });
    arraysBest = Math.min(arraysBest, seconds(t0));
  }
  return { n, toolBest, nodeBest, arraysBest };
}

async function searchBench(model) {
  const bits = Number(o['zero-bits']);
  const seed = crypto.createHash('sha256').update('search bench').digest();
  const argv = ['search', o.model, '--seed', seed.toString('hex'), '--zero-bits', String(bits), '--threads', String(threads)];
  const expected = Number(execFileSync(o.tool, argv, { encoding: 'utf8' }).split(' ')[0]);
  let toolBest = Infinity;
  let nodeBest = Infinity;
  for (let r = 0; r < rounds; r++) {
    toolBest = Math.min(toolBest, timeProcess(argv));
    const t0 = now();
    const found = await model.search(seed, bits, { threads });
    nodeBest = Math.min(nodeBest, seconds(t0));
    if (found !== expected) throw new Error(`search found ${found}, the tool ${expected}`);
  }
  return { bits, expected, toolBest, nodeBest };
}

function callBench() {
  const calls = 2000000;
  const c = Number(execFileSync(o['eval-call'], [o.tiny, String(calls)], { encoding: 'utf8' }).split(' ')[0]);
  const m = new halvo.Model(o.tiny);
  const seed = Buffer.alloc(32);
  let b = Infinity;
  let sink = 0;
  for (let r = 0; r < rounds; r++) {
    const t0 = now();
    for (let i = 0; i < calls; i++) sink ^= m.digest(seed, i)[0];
    b = Math.min(b, seconds(t0) / calls);
  }
  return { cNs: c, nodeNs: b * 1e9, sink };
}

(async () => {
  const model = new halvo.Model(o.model);
  console.log(`host: ${os.cpus()[0].model}, ${os.availableParallelism()} processors; node ${process.version}; ` +
    `model ${o.model} (${model.layers} layers, dim ${model.dim}, hidden ${model.hidden}); ${threads} threads, best of ${rounds}`);
  const v = await verifyBench(model);
  console.log(`verifyMany, ${v.n} shares: ${(v.n / v.nodeBest).toFixed(0)} /s packed, ` +
    `${(v.n / v.arraysBest).toFixed(0)} /s from Arrays; halvo verify --batch ${(v.n / v.toolBest).toFixed(0)} /s; ` +
    `ratio ${(v.toolBest / v.nodeBest).toFixed(3)} packed, ${(v.toolBest / v.arraysBest).toFixed(3)} from Arrays`);
  const s = await searchBench(model);
  console.log(`search, ${s.bits} zero bits, nonce ${s.expected}: ${s.nodeBest.toFixed(3)} s; halvo search ` +
    `${s.toolBest.toFixed(3)} s; ratio ${(s.toolBest / s.nodeBest).toFixed(3)}`);
  const c = callBench();
  console.log(`digest() on ${o.tiny}: ${c.nodeNs.toFixed(1)} ns a call; halvo_eval from C ${c.cNs.toFixed(1)} ns; ` +
    `${(c.nodeNs / c.cNs).toFixed(2)} times, ${(c.nodeNs - c.cNs).toFixed(1)} ns more`);
})();
