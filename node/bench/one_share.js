'use strict';
// One share on each path, side by side: verifyMany and checkShares of one
// share, and a lone share through a verifier with no delay, against
// verifyAsync and digestAsync, each the best of ROUNDS alternating rounds
// of CALLS calls awaited one after another.
//
//   node one_share.js MODEL [CALLS] [ROUNDS]
//
// HALVO_NODE_PACKAGE names the package (a build tree's node/ directory).
const path = require('node:path');

const halvo = require(path.resolve(process.env.HALVO_NODE_PACKAGE ?? path.join(__dirname, '..')));
const [file, calls = '2000', rounds = '7'] = process.argv.slice(2);
const m = new halvo.Model(file);
const seed = Buffer.alloc(32, 5);
const digest = m.digest(seed, 9);
const verifier = m.verifier({ maxDelayMs: 0 });
const paths = {
  verifyAsync: () => m.verifyAsync(seed, 9, digest, { zeroBits: 0 }),
  digestAsync: () => m.digestAsync(seed, 9),
  verifyMany: () => m.verifyMany(seed, [9], [digest]),
  'verifyMany zeroBits': () => m.verifyMany(seed, [9], [digest], { zeroBits: 0 }),
  checkShares: () => m.checkShares(seed, [9], [digest]),
  'verifier, lone': () => verifier.verify(seed, 9, digest),
};
(async () => {
  const best = {};
  for (let r = 0; r < Number(rounds); r++) {
    for (const [name, call] of Object.entries(paths)) {
      const t0 = process.hrtime.bigint();
      for (let i = 0; i < Number(calls); i++) await call();
      const us = Number(process.hrtime.bigint() - t0) / 1e3 / Number(calls);
      best[name] = Math.min(best[name] ?? Infinity, us);
    }
  }
  for (const [name, us] of Object.entries(best))
    console.log(`${name.padEnd(20)} ${us.toFixed(1)} us/call  ${(us / best.verifyAsync).toFixed(2)} x verifyAsync`);
  verifier.close();
})();
