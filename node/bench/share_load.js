'use strict';
// The share server under load on loopback: 20 closed-loop clients, each
// sending its next request when the last is answered, with batches of 1,
// of 1000, and mixed (10 clients of each). Per scenario: shares/s, request
// latency p50/p99, the server's event-loop delay and RSS, and every
// verdict compared with `halvo verify --batch --zero-bits K --json` on the
// same shares.
//
//   node share_load.js --tool HALVO --model MODEL --server SERVER.js
//                      [--format lines|json] [--seconds 5] [--zero-bits 2]
//                      [--threads 1] [--pool 4] [--cpus 0-2]
//
// --format json is the first example's protocol (a JSON array of {seed,
// nonce, digest}, answered {"valid": [...]}, difficulty not checked);
// lines is the pool-ready one. --pool is the server's UV_THREADPOOL_SIZE,
// --threads its checking threads, --cpus the processors it may run on
// (taskset). HALVO_NODE_PACKAGE names the package.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');

const packageDir = path.resolve(process.env.HALVO_NODE_PACKAGE ?? path.join(__dirname, '..'));
const halvo = require(packageDir);
const { values: o } = parseArgs({
  options: {
    tool: { type: 'string' },
    model: { type: 'string' },
    server: { type: 'string' },
    format: { type: 'string', default: 'lines' },
    seconds: { type: 'string', default: '5' },
    'zero-bits': { type: 'string', default: '2' },
    threads: { type: 'string', default: '1' },
    pool: { type: 'string', default: '4' },
    port: { type: 'string', default: '18480' },
    cpus: { type: 'string' },
  },
});
const seconds = Number(o.seconds);
const zeroBits = Number(o['zero-bits']);
const json = o.format === 'json';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-share-load-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

// The corpus: 4 seeds of 5000 nonces each, one claim in ten spoilt.
const corpusSize = 20000;
async function corpus() {
  const m = new halvo.Model(o.model);
  const lines = [];
  const objects = [];
  for (let s = 0; s < 4; s++) {
    const seed = Buffer.alloc(32, s + 1);
    const digests = await m.digests(seed, 0, corpusSize / 4, { threads: 4 });
    for (let n = 0; n < corpusSize / 4; n++) {
      const d = Buffer.from(digests.subarray(32 * n, 32 * n + 32));
      if ((s * 5000 + n) % 10 === 3) d[n % 32] ^= 0x20;
      lines.push(`${seed.toString('hex')} ${n} ${d.toString('hex')}`);
      objects.push(JSON.stringify({ seed: seed.toString('hex'), nonce: n, digest: d.toString('hex') }));
    }
  }
  m.close();
  const file = path.join(work, 'corpus.txt');
  fs.writeFileSync(file, lines.join('\n') + '\n');
  let out;
  try {
    out = execFileSync(o.tool, ['verify', o.model, '--batch', file, '--zero-bits', String(zeroBits), '--json'],
      { encoding: 'utf8', maxBuffer: 1 << 28 });
  } catch (e) {
    out = e.stdout;
  }
  const expected = out.trim().split('\n').map((l) => JSON.parse(l).result);
  return { lines, objects, expected };
}

// The server, with a probe of its event loop and memory answering SIGUSR2.
const probe = path.join(work, 'probe.js');
fs.writeFileSync(probe, `
const { monitorEventLoopDelay } = require('node:perf_hooks');
const h = monitorEventLoopDelay({ resolution: 5 });
h.enable();
let rss = 0;
setInterval(() => { rss = Math.max(rss, process.memoryUsage().rss); }, 100).unref();
process.on('SIGUSR2', () => {
  process.stdout.write('probe ' + JSON.stringify({ p99: h.percentile(99) / 1e6, max: h.max / 1e6,
    rss: Math.max(rss, process.memoryUsage().rss) }) + '\\n');
  h.reset();
  rss = 0;
});
`);

function startServer() {
  const nodePath = path.join(work, 'node_modules');
  fs.mkdirSync(nodePath, { recursive: true });
  fs.symlinkSync(packageDir, path.join(nodePath, 'halvo'));
  const argv = json ? [o.model, o.port]
    : [o.model, '--port', o.port, '--zero-bits', String(zeroBits), '--threads', o.threads, '--max-body', String(64 << 20)];
  const command = [process.execPath, '-r', probe, o.server, ...argv];
  if (o.cpus !== undefined) command.unshift('taskset', '-c', o.cpus);
  const child = spawn(command[0], command.slice(1), {
    env: { ...process.env, NODE_PATH: nodePath, UV_THREADPOOL_SIZE: o.pool },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let buffered = '';
  const waiting = [];
  child.stdout.on('data', (c) => {
    buffered += c;
    let i;
    while ((i = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, i);
      buffered = buffered.slice(i + 1);
      if (line.startsWith('probe ')) waiting.shift()?.(JSON.parse(line.slice(6)));
      else waiting.shift()?.(line);
    }
  });
  const next = () => new Promise((resolve) => waiting.push(resolve));
  return { child, next, ready: next() };
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
function post(body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: Number(o.port), path: '/shares', method: 'POST', agent },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
        res.on('error', reject);
      });
    req.on('error', reject);
    req.end(body);
  });
}

// Whether the server's answers to shares first .. first + n - 1 agree
// with the tool's results.
function agrees(c, first, n, answer) {
  // The server spells its verdicts as the tool does; a share sent again is a duplicate.
  const spelled = { ok: ['ok', 'duplicate'], mismatch: ['mismatch'], too_few_zero_bits: ['too_few_zero_bits'] };
  if (json) {
    const valid = JSON.parse(answer).valid;
    // The first example checks no difficulty: a too-easy share is valid.
    return valid.length === n && valid.every((v, k) => v === (c.expected[(first + k) % corpusSize] !== 'mismatch'));
  }
  const lines = answer.trimEnd().split('\n');
  return lines.length === n &&
    lines.every((l, k) => spelled[c.expected[(first + k) % corpusSize]].includes(l.split(' ')[0]));
}

function percentile(sorted, p) {
  return sorted.length === 0 ? NaN : sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

async function scenario(c, server, name, sizes) {
  await new Promise((r) => setTimeout(r, 200));
  server.child.kill('SIGUSR2');
  await server.next();
  const latencies = sizes.map(() => []);
  let shares = 0;
  let wrong = 0;
  const t0 = performance.now();
  const end = t0 + 1000 * seconds;
  let cursor = 0;
  await Promise.all(sizes.map(async (size, client) => {
    while (performance.now() < end) {
      const first = cursor;
      cursor = (cursor + size) % corpusSize;
      const pick = [];
      for (let k = 0; k < size; k++) pick.push((first + k) % corpusSize);
      const body = json ? `[${pick.map((i) => c.objects[i]).join(',')}]` : pick.map((i) => c.lines[i]).join('\n') + '\n';
      const t = performance.now();
      const r = await post(body);
      latencies[client].push(performance.now() - t);
      if (r.status !== 200 || !agrees(c, first, size, r.body)) wrong++;
      shares += size;
    }
  }));
  const elapsed = (performance.now() - t0) / 1000;
  server.child.kill('SIGUSR2');
  const p = await server.next();
  const by = (want) => latencies.filter((_, i) => sizes[i] === want).flat().sort((a, b) => a - b);
  const row = { scenario: name, sharesPerSecond: Math.round(shares / elapsed), wrongRequests: wrong };
  for (const size of new Set(sizes)) {
    const l = by(size);
    row[`p50ms_${size}`] = +percentile(l, 0.5).toFixed(2);
    row[`p99ms_${size}`] = +percentile(l, 0.99).toFixed(2);
  }
  Object.assign(row, { lagP99ms: +p.p99.toFixed(1), lagMaxms: +p.max.toFixed(1), rssMiB: Math.round(p.rss / 2 ** 20) });
  return row;
}

(async () => {
  const c = await corpus();
  const server = startServer();
  await server.ready;
  const rows = [];
  try {
    rows.push(await scenario(c, server, 'batch 1', Array(20).fill(1)));
    rows.push(await scenario(c, server, 'batch 1000', Array(20).fill(1000)));
    rows.push(await scenario(c, server, 'mixed', [...Array(10).fill(1), ...Array(10).fill(1000)]));
  } finally {
    server.child.kill();
    agent.destroy();
  }
  console.log(JSON.stringify({ server: path.basename(o.server), format: o.format, zeroBits, threads: Number(o.threads),
    pool: Number(o.pool), cpus: o.cpus ?? 'any', seconds, host: os.cpus()[0].model, date: new Date().toISOString() }));
  for (const r of rows) console.log(JSON.stringify(r));
  if (rows.some((r) => r.wrongRequests > 0)) process.exitCode = 1;
})();
