'use strict';
// What the tests share: the package under test (HALVO_NODE_PACKAGE, a
// build tree's node/ directory, or this checkout's package), the halvo
// program and the C library's digests of the same build (HALVO_TOOL,
// HALVO_C_DIGESTS), small models in a temporary directory, and inputs.
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const packageDir = path.resolve(process.env.HALVO_NODE_PACKAGE ?? path.join(__dirname, '..'));
const halvo = require(packageDir);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-node-test-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

// Models by name, written by the package's own generate.
const shapes = {
  tiny: [1, 64, 1],
  small: [2, 128, 64],
  medium: [4, 256, 256],
};
function model(name, seed = 7n) {
  const file = path.join(dir, `${name}-${seed}.hlvo`);
  if (!fs.existsSync(file)) halvo.generate(file, ...shapes[name], { seed });
  return file;
}

// A copy of a model that a test may cut short or rewrite.
let copies = 0;
function copyOf(file) {
  const copy = path.join(dir, `copy-${copies++}.hlvo`);
  fs.copyFileSync(file, copy);
  return copy;
}

function scratch(name) {
  return path.join(dir, name);
}

// Deterministic bytes: the SHA-256 of a label.
function bytes32(label) {
  return crypto.createHash('sha256').update(String(label)).digest();
}

const hex = (b) => Buffer.from(b).toString('hex');

function tool(...argv) {
  if (!process.env.HALVO_TOOL) throw new Error('HALVO_TOOL names no halvo program');
  return execFileSync(process.env.HALVO_TOOL, argv, { encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] });
}

// The tool's failure message (standard error) and exit status.
function toolFailure(...argv) {
  try {
    tool(...argv);
  } catch (e) {
    return { status: e.status, stderr: e.stderr };
  }
  throw new Error(`halvo ${argv.join(' ')} succeeded`);
}

// The C library's digests of [seed, nonce] pairs, as hex.
function cDigests(file, pairs) {
  if (!process.env.HALVO_C_DIGESTS) throw new Error('HALVO_C_DIGESTS names no program');
  const input = pairs.map(([s, n]) => `${hex(s)} ${n}\n`).join('');
  return execFileSync(process.env.HALVO_C_DIGESTS, [file], { input, encoding: 'utf8' }).trim().split('\n');
}

// A script run by a new node process that has the package as `halvo`,
// killed once `seconds` have passed: a fault that would hang it fails the
// test instead (timedOut).
function runNode(code, { env = {}, seconds = 15 } = {}) {
  const script = `const halvo = require(${JSON.stringify(packageDir)});\n${code}`;
  const child = spawnSync(process.execPath, ['-e', script], {
    env: { ...process.env, ...env },
    encoding: 'utf8',
    timeout: seconds * 1000,
    killSignal: 'SIGKILL',
  });
  return {
    status: child.status,
    timedOut: child.error?.code === 'ETIMEDOUT',
    stdout: child.stdout,
    stderr: child.stderr,
  };
}

// A program run to its end, or killed with its whole process group once
// `seconds` have passed (timedOut), so that neither it nor a child it
// started can hang the test.
function run(file, argv, { cwd, env = {}, seconds = 30 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, argv, {
      cwd,
      env: { ...process.env, ...env },
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      timedOut = true;
      killGroup(child);
    }, seconds * 1000);
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.once('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, timedOut, stdout, stderr });
    });
  });
}

// Kills a child started with `detached` and every process it started.
function killGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch (e) {
    if (e.code !== 'ESRCH') throw e;
  }
}

// A project of a user's: a directory whose node_modules/halvo is the
// package under test, so that `require('halvo')` and `import ... from
// 'halvo'` find it through its package.json, as an installed one.
function project(name) {
  const dir = scratch(name);
  fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true });
  const link = path.join(dir, 'node_modules', 'halvo');
  if (!fs.existsSync(link)) fs.symlinkSync(packageDir, link);
  return dir;
}

const needsTool = { skip: process.env.HALVO_TOOL ? false : 'HALVO_TOOL is not set' };
const needsC = { skip: process.env.HALVO_C_DIGESTS ? false : 'HALVO_C_DIGESTS is not set' };

module.exports = {
  halvo,
  packageDir,
  model,
  copyOf,
  scratch,
  bytes32,
  hex,
  tool,
  toolFailure,
  cDigests,
  runNode,
  run,
  killGroup,
  project,
  needsTool,
  needsC,
};
