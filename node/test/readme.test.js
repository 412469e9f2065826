'use strict';
// The README's examples, run as written in a project that has the package
// installed: its shell transcripts, whose output must be what they show,
// and its JavaScript blocks, each a file whose output must be what its
// `// Prints:` comments say. The model is the one the README makes.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, describe, it } = require('node:test');
const { project, run, killGroup, needsTool } = require('./support.js');

const readme = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');

const scripts = [...readme.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((m) => m[1]);

// The indented blocks that start with a command: the commands with their
// continuation lines (indented further) and the lines of a here-document
// they open (`<<EOF` up to `EOF`), each with the lines it prints.
const transcripts = [...readme.matchAll(/(?:^\n)((?: {4}.*\n)+)/gm)]
  .map((m) => m[1].replace(/^ {4}/gm, '').split('\n').slice(0, -1))
  .filter((lines) => lines[0].startsWith('$ '))
  .map((lines) => {
    const steps = [];
    let until = null;
    for (const line of lines) {
      if (until !== null) {
        steps.at(-1).command += `\n${line}`;
        if (line === until) until = null;
        continue;
      }
      if (line.startsWith('$ ')) steps.push({ command: line.slice(2), output: [] });
      else if (line.startsWith(' ') && steps.at(-1).output.length === 0) steps.at(-1).command += `\n${line}`;
      else {
        steps.at(-1).output.push(line);
        continue;
      }
      until = /<<-?\s*'?(\w+)'?$/.exec(line)?.[1] ?? null;
    }
    assert.equal(until, null, `a here-document without its ${until} line in\n${lines.join('\n')}`);
    return steps;
  });

function transcript(needle) {
  const found = transcripts.filter((steps) => steps.some((s) => s.command.includes(needle)));
  assert.equal(found.length, 1, `one transcript runs ${needle}`);
  return found[0];
}

const dir = project('readme');
// The shell's programs are not the ones under test: the sanitizer runtime
// that an ASan run preloads into node stays out of them.
const env = {
  PATH: `${path.resolve(path.dirname(process.env.HALVO_TOOL ?? '.'))}${path.delimiter}${process.env.PATH}`,
  LD_PRELOAD: '',
};

// Runs the steps as one shell script in the project; their output is the
// transcript's.
async function runSteps(steps, edit = (command) => command) {
  if (steps.length === 0) return;
  const script = steps.map((s) => edit(s.command)).join('\n');
  const r = await run('sh', ['-e', '-c', script], { cwd: dir, env, seconds: 30 });
  assert.ok(!r.timedOut && r.status === 0, `${script}\nended ${r.status ?? r.signal}: ${r.stderr}`);
  assert.equal(r.stdout, steps.flatMap((s) => s.output.map((l) => `${edit(l)}\n`)).join(''));
}

describe('the README, run as written', { ...needsTool, concurrency: false }, () => {
  let server;
  after(() => server && killGroup(server));

  it('makes its models as the transcript shows', { timeout: 60000 }, async () => {
    await runSteps(transcript('halvo gen'));
  });

  it('prints, for each JavaScript block, what its comments say', { timeout: 240000 }, async () => {
    assert.ok(scripts.length > 0, 'no ```js block in the README');
    for (const [i, code] of scripts.entries()) {
      const file = `readme-${i}.${/^import /m.test(code) ? 'mjs' : 'js'}`;
      fs.writeFileSync(path.join(dir, file), code);
      const r = await run(process.execPath, [file], { cwd: dir, seconds: 120 });
      assert.ok(!r.timedOut && r.status === 0, `node ${file} ended ${r.status ?? r.signal}: ${r.stderr}`);
      const prints = [...code.matchAll(/\/\/ Prints: (.*)$/gm)].map((m) => `${m[1]}\n`);
      assert.ok(prints.length > 0, `block ${i} says nothing of what it prints`);
      assert.equal(r.stdout, prints.join(''), `block ${i}:\n${code}`);
    }
  });

  it('answers the share server\'s requests as the transcript shows', { timeout: 60000 }, async () => {
    const steps = transcript('share-server.js');
    const at = steps.findIndex((s) => s.command.endsWith(' &'));
    const [, ...argv] = steps[at].command.slice(0, -2).split(' ');
    const asked = argv.at(-1);
    await runSteps(steps.slice(0, at));

    server = spawn(process.execPath, [...argv.slice(0, -1), '0'], {
      cwd: dir,
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    server.stderr.on('data', (d) => (stderr += d));
    const first = await new Promise((resolve, reject) => {
      let out = '';
      server.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve(out.slice(0, out.indexOf('\n')));
      });
      server.once('exit', (code, signal) => reject(new Error(`the server ended (${code ?? signal}): ${stderr}`)));
    });
    const port = / port (\d+)$/.exec(first)?.[1];
    assert.ok(port, first);
    const edit = (text) => text.replace(new RegExp(`\\b${asked}\\b`, 'g'), port);
    assert.deepEqual([first], steps[at].output.map(edit));
    await runSteps(steps.slice(at + 1), edit);
  });
});
