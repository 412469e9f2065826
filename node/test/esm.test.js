'use strict';
// The package as an ES module and through its package.json's exports map:
// `import` gives every name that `require` gives, as the same objects, in a
// project that has the package installed.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { describe, it } = require('node:test');
const { halvo, packageDir, project, run } = require('./support.js');

const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));

// Every file name an exports map leads to, whatever its nesting.
function targets(map) {
  return typeof map === 'string' ? [map] : Object.values(map).flatMap(targets);
}

// A script run in the project; its one line of standard output, as JSON.
async function runIn(dir, name, code) {
  fs.writeFileSync(path.join(dir, name), code);
  const r = await run(process.execPath, [name], { cwd: dir, seconds: 20 });
  assert.ok(!r.timedOut && r.status === 0, `node ${name}: ${r.status ?? r.signal}\n${r.stderr}`);
  return JSON.parse(r.stdout);
}

describe('the ES module', () => {
  it('exports every name of the CommonJS module, as the same object, and all of them as its default', async () => {
    const esm = await import(pathToFileURL(path.join(packageDir, 'index.mjs')).href);
    const { default: whole, ...named } = esm;
    assert.deepEqual(Object.keys(named).sort(), Object.keys(halvo).sort());
    for (const name of Object.keys(halvo)) assert.equal(esm[name], halvo[name], name);
    assert.equal(whole, halvo);
  });

  it('names, in the exports map, files the package has, with types beside import and require', () => {
    const root = manifest.exports?.['.'];
    assert.ok(root, 'package.json exports nothing as "."');
    assert.deepEqual(Object.keys(root), ['types', 'import', 'require', 'default']);
    assert.equal(root.types.replace(/^\.\//, ''), manifest.types);
    assert.equal(root.require.replace(/^\.\//, ''), manifest.main);
    for (const file of targets(manifest.exports))
      assert.ok(fs.existsSync(path.join(packageDir, file)), `${file} is not in ${packageDir}`);
  });

  it('is what `import` of the package gives in a project, sharing one instance with `require`', async () => {
    const dir = project('esm-project');
    const got = await runIn(dir, 'both.mjs', `
import { createRequire } from 'node:module';
import halvo, * as names from 'halvo';
import { Model, HalvoError, version } from 'halvo';
const required = createRequire(import.meta.url)('halvo');
let refused;
try {
  new Model('no-such.hlvo');
} catch (e) {
  refused = e instanceof required.HalvoError && e instanceof HalvoError && e.code;
}
console.log(JSON.stringify({
  names: Object.keys(names).sort(),
  version,
  same: halvo === required && Model === required.Model,
  refused,
}));
`);
    assert.deepEqual(got, {
      names: [...Object.keys(halvo), 'default'].sort(),
      version: halvo.version,
      same: true,
      refused: 'HALVO_ERR_OPEN',
    });
  });

  it('gives `require` the CommonJS module and package.json, and nothing else of the package', async () => {
    const dir = project('esm-project');
    const got = await runIn(dir, 'required.cjs', `
const halvo = require('halvo');
let internal;
try {
  require('halvo/lib/args.js');
} catch (e) {
  internal = e.code;
}
console.log(JSON.stringify({
  names: Object.keys(halvo).sort(),
  version: require('halvo/package.json').version,
  internal,
}));
`);
    assert.deepEqual(got, {
      names: Object.keys(halvo).sort(),
      version: manifest.version,
      internal: 'ERR_PACKAGE_PATH_NOT_EXPORTED',
    });
  });
});
