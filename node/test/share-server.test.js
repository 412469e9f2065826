'use strict';
// The share server of examples/, run as its README shows, against clients
// that misbehave.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { after, before, describe, it } = require('node:test');
const { halvo, packageDir, model, scratch, bytes32, hex } = require('./support.js');

const serverScript = path.join(__dirname, '..', 'examples', 'share-server.js');

// The server, with the package under test as its require('halvo'), on a
// port of the system's choosing, which its first line names.
function startServer(file) {
  const modules = scratch('server-modules');
  fs.mkdirSync(modules, { recursive: true });
  if (!fs.existsSync(path.join(modules, 'halvo'))) fs.symlinkSync(packageDir, path.join(modules, 'halvo'));
  const child = spawn(process.execPath, [serverScript, file, '0'], {
    env: { ...process.env, NODE_PATH: modules },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const port = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /on port (\d+)\n/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', (code, signal) => reject(new Error(`the server ended (${code ?? signal}): ${stderr}`)));
  });
  return { child, port, stderr: () => stderr };
}

// A request that sends part of its body, then closes its side; resolves
// once the connection is closed, whatever the server did.
function abandonUpload(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.write('POST /shares HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n' +
        'Content-Length: 100000\r\n\r\n[{"seed":"00');
      socket.end();
    });
    socket.resume();
    socket.once('close', resolve);
    socket.once('error', () => {});
  });
}

async function post(port, body) {
  const res = await fetch(`http://127.0.0.1:${port}/shares`, { method: 'POST', body: JSON.stringify(body) });
  return { status: res.status, body: await res.json() };
}

describe('the share server', () => {
  const file = model('small');
  let server;
  before(() => {
    server = startServer(file);
  });
  after(() => server.child.kill());

  it('answers after a client closed its connection mid-upload', { timeout: 20000 }, async () => {
    const port = await server.port;
    const seed = bytes32('share server');
    const digest = new halvo.Model(file).digest(seed, 7);
    const share = { seed: hex(seed), nonce: 7, digest: hex(digest) };
    for (let i = 0; i < 3; i++) await abandonUpload(port);
    const answer = await post(port, [share, { ...share, nonce: 8 }]).catch((e) => {
      throw new Error(`no answer (${e.cause?.code ?? e.message}); the server said: ${server.stderr()}`);
    });
    assert.deepEqual(answer, { status: 200, body: { valid: [true, false], accepted: 1 } });
    assert.equal(server.child.exitCode, null, server.stderr());
  });
});
