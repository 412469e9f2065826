'use strict';
// The verifier against verifyMany in one process, at equal threads: 20
// closed-loop callers each sending one share through a verifier and
// awaiting it, beside verifyMany on batches of 1000 (one call at a time),
// alternating for ROUNDS rounds of SECONDS each; shares/s (best round) and
// the verifier's latency p50/p99 and mean batch.
//
//   node verifier_load.js MODEL [THREADS] [SECONDS] [ROUNDS]
//
// HALVO_NODE_PACKAGE names the package (a build tree's node/ directory).
const path = require('node:path');

const halvo = require(path.resolve(process.env.HALVO_NODE_PACKAGE ?? path.join(__dirname, '..')));
const [file, threadsArg = '1', secondsArg = '3', roundsArg = '3'] = process.argv.slice(2);
const threads = Number(threadsArg);
const seconds = Number(secondsArg);
const m = new halvo.Model(file);
const seed = Buffer.alloc(32, 7);

async function verifierRound(digests) {
  const v = m.verifier({ maxDelayMs: 1, maxBatch: 64, threads });
  const latencies = [];
  let shares = 0;
  const end = performance.now() + 1000 * seconds;
  const t0 = performance.now();
  await Promise.all(Array.from({ length: 20 }, async (_, client) => {
    for (let n = client; performance.now() < end; n = (n + 20) % 1000) {
      const t = performance.now();
      if (!(await v.verify(seed, n, digests.subarray(32 * n, 32 * n + 32)))) throw new Error('a share failed');
      latencies.push(performance.now() - t);
      shares++;
    }
  }));
  const rate = shares / ((performance.now() - t0) / 1000);
  const { batches } = v.stats;
  v.close();
  latencies.sort((a, b) => a - b);
  return { rate, p50: latencies[latencies.length >> 1], p99: latencies[Math.floor(latencies.length * 0.99)],
    batch: shares / batches };
}

async function manyRound(nonces, digests) {
  let shares = 0;
  const end = performance.now() + 1000 * seconds;
  const t0 = performance.now();
  while (performance.now() < end) {
    const ok = await m.verifyMany(seed, nonces, digests, { threads });
    if (!ok.every(Boolean)) throw new Error('a share failed');
    shares += ok.length;
  }
  return shares / ((performance.now() - t0) / 1000);
}

(async () => {
  const digests = await m.digests(seed, 0, 1000);
  const nonces = Uint32Array.from({ length: 1000 }, (_, i) => i);
  let best = { rate: 0 };
  let many = 0;
  for (let r = 0; r < Number(roundsArg); r++) {
    const v = await verifierRound(digests);
    if (v.rate > best.rate) best = v;
    many = Math.max(many, await manyRound(nonces, digests));
  }
  console.log(`threads ${threads}: verifier, 20 callers of one share: ${Math.round(best.rate)} shares/s ` +
    `(p50 ${best.p50.toFixed(2)} ms, p99 ${best.p99.toFixed(2)} ms, ${best.batch.toFixed(1)} shares a batch); ` +
    `verifyMany of 1000: ${Math.round(many)} shares/s; ratio ${(best.rate / many).toFixed(2)}`);
})();
