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

// The package's own copy, whose require('halvo') is the package itself.
const serverScript = path.join(packageDir, 'examples', 'share-server.js');

// The server, with the package under test as its require('halvo'), on a
// port of the system's choosing, which its first line names.
function startServer(file) {
  const modules = scratch('server-modules');
  fs.mkdirSync(modules, { recursive: true });
  if (!fs.existsSync(path.join(modules, 'halvo'))) fs.symlinkSync(packageDir, path.join(modules, 'halvo'));
  const child = spawn(process.execPath, [serverScript, file, '--port', '0', '--zero-bits', '0'], {
    env: { ...process.env, NODE_PATH: modules },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const port = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = / port (\d+)\n/.exec(out);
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
      socket.write('POST /shares HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n' +
        'Content-Length: 100000\r\n\r\n00');
      socket.end();
    });
    socket.resume();
    socket.once('close', resolve);
    socket.once('error', () => {});
  });
}

async function post(port, lines) {
  const res = await fetch(`http://127.0.0.1:${port}/shares`, { method: 'POST', body: lines.join('\n') + '\n' });
  return { status: res.status, body: await res.text() };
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
    const share = (nonce) => `${hex(seed)} ${nonce} ${hex(digest)}`;
    for (let i = 0; i < 3; i++) await abandonUpload(port);
    const answer = await post(port, [share(7), share(8)]).catch((e) => {
      throw new Error(`no answer (${e.cause?.code ?? e.message}); the server said: ${server.stderr()}`);
    });
    const bits = halvo.zeroBits(digest);
    assert.deepEqual(answer, { status: 200, body: `ok ${bits}\nmismatch\n` });
    assert.equal(server.child.exitCode, null, server.stderr());
  });
});
