'use strict';
// A share-checking endpoint: POST /shares with a JSON array of
// {seed, nonce, digest} (seeds and digests as 64 hex digits) answers
// {"valid": [...], "accepted": N} with one verdict per share, in order.
// Every request's shares go through verifyMany at once, on the thread
// pool, so the server keeps answering while a large batch is checked.
//
//   node share-server.js MODEL [PORT]
const http = require('node:http');
const { Model } = require('halvo');

const [modelPath, port = '8080'] = process.argv.slice(2);
const model = new Model(modelPath);
const threads = 4;

function decode(shares) {
  if (!Array.isArray(shares)) throw new TypeError('the body must be a JSON array of shares');
  const bytes = (text, what, i) => {
    if (typeof text !== 'string' || !/^[0-9a-fA-F]{64}$/.test(text))
      throw new TypeError(`share ${i}: ${what} must be 64 hex digits`);
    return Buffer.from(text, 'hex');
  };
  return {
    seeds: shares.map((s, i) => bytes(s.seed, 'seed', i)),
    nonces: shares.map((s) => s.nonce),
    digests: shares.map((s, i) => bytes(s.digest, 'digest', i)),
  };
}

const server = http.createServer(async (req, res) => {
  const reply = (status, body) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body) + '\n');
  };
  if (req.method !== 'POST' || req.url !== '/shares') return reply(404, { error: 'POST /shares' });
  const chunks = [];
  try {
    for await (const chunk of req) chunks.push(chunk);
  } catch {
    // The client went away before its body was all sent: no one to answer.
    return;
  }
  let shares;
  try {
    shares = decode(JSON.parse(Buffer.concat(chunks).toString('utf8')));
  } catch (e) {
    return reply(400, { error: e.message });
  }
  try {
    const valid = await model.verifyMany(shares.seeds, shares.nonces, shares.digests, { threads });
    reply(200, { valid, accepted: valid.filter(Boolean).length });
  } catch (e) {
    // An argument refused (a nonce out of range) is the client's fault; a
    // model that cannot be used (HalvoError) is the server's.
    reply(e.name === 'HalvoError' ? 500 : 400, { error: e.message });
  }
});
server.listen(Number(port), () =>
  console.log(`checking shares against ${model.path} (${model.fingerprint}) on port ${server.address().port}`));
