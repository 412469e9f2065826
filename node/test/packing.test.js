'use strict';
// The package as npm packs and installs it, offline, from this checkout's
// node/: the tarball holds every file that the README links to and that
// package.json names, and an install that skips the build says how to
// make it, as the README does.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const { scratch, run } = require('./support.js');

const source = path.join(__dirname, '..');
const readme = fs.readFileSync(path.join(source, 'README.md'), 'utf8');
const manifest = JSON.parse(fs.readFileSync(path.join(source, 'package.json'), 'utf8'));

// Without its scripts, npm pack bundles no project sources: what the
// tarball holds besides them is the same.
async function npm(argv, cwd = source) {
  const r = await run('npm', ['--offline', '--no-audit', '--no-fund', '--ignore-scripts', ...argv], {
    cwd,
    seconds: 60,
  });
  assert.ok(!r.timedOut && r.status === 0, `npm ${argv.join(' ')}: ${r.status ?? r.signal}\n${r.stderr}`);
  return r;
}

function targets(map) {
  return typeof map === 'string' ? [map] : Object.values(map).flatMap(targets);
}

describe('the packed package', () => {
  it('holds every file the README links to and package.json names', async () => {
    const [packed] = JSON.parse((await npm(['pack', '--dry-run', '--json'])).stdout);
    const files = new Set(packed.files.map((f) => f.path));
    const linked = [...readme.matchAll(/\]\(([^)#]+)\)/g)].map((m) => m[1])
      .filter((link) => !/^(\w+:|\.\.\/)/.test(link));
    assert.ok(linked.includes('examples/share-server.js'), `the README's links: ${linked}`);
    const build = manifest.scripts.install.split(' ')[1];
    const named = [manifest.main, manifest.types, ...targets(manifest.exports ?? {}), build];
    for (const file of [...linked, ...named].map((f) => path.normalize(f)))
      assert.ok(files.has(file), `${file} is not in the tarball: ${[...files].join(' ')}`);
  });

  it('installed without its scripts, names `npm rebuild halvo`, and npm says what the README quotes', async () => {
    const dir = scratch('unbuilt');
    fs.mkdirSync(path.join(dir, 'project'), { recursive: true });
    await npm(['pack', source, '--pack-destination', dir]);
    const tarball = fs.readdirSync(dir).find((f) => f.endsWith('.tgz'));
    const project = path.join(dir, 'project');
    fs.writeFileSync(path.join(project, 'package.json'), '{"name": "unbuilt", "version": "1.0.0"}\n');
    await npm(['install', path.join(dir, tarball)], project);

    const loaded = await run(process.execPath, ['-e', "require('halvo')"], { cwd: project, seconds: 20 });
    assert.equal(loaded.status, 1, loaded.stderr);
    assert.match(loaded.stderr, /halvo: the addon is not built;.*run `npm rebuild halvo` in the project/);

    // npm 11's review of install scripts; an npm without it says nothing here.
    const pending = await run('npm', ['--offline', 'install-scripts', 'ls'], { cwd: project, seconds: 60 });
    if (pending.status !== 0 && /Unknown command/.test(pending.stderr + pending.stdout)) return;
    const [said, which] = pending.stdout.split('\n');
    assert.match(said, /install scripts not yet covered by allowScripts/, pending.stdout + pending.stderr);
    assert.ok(readme.includes(`npm warn install-scripts ${said}`), `the README does not quote: ${said}`);
    assert.ok(readme.includes(`npm warn install-scripts ${which}`), `the README does not quote: ${which}`);
  });
});
