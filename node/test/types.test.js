'use strict';
// index.d.ts declares exactly what the module exports, and Model's
// declared members are its prototype's, read-only where declared so.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { it } = require('node:test');
const { halvo, packageDir } = require('./support.js');

const declarations = fs.readFileSync(path.join(packageDir, 'index.d.ts'), 'utf8');

function classBody(name) {
  const start = declarations.indexOf(`export declare class ${name} `);
  assert.ok(start >= 0, `no class ${name} in index.d.ts`);
  let depth = 0;
  for (let i = declarations.indexOf('{', start); i < declarations.length; i++) {
    if (declarations[i] === '{') depth++;
    if (declarations[i] === '}' && --depth === 0) return declarations.slice(declarations.indexOf('{', start) + 1, i);
  }
  throw new Error(`class ${name} does not end`);
}

// The members at the class's own level: 'readonly x:' and 'x(' at depth 0.
function members(body) {
  const out = { readonly: [], methods: [] };
  let depth = 0;
  for (const line of body.split('\n')) {
    const text = line.replace(/\/\*\*.*\*\/|\/\/.*$/, '').trim();
    if (depth === 0 && !text.startsWith('*') && !text.startsWith('/**')) {
      let m;
      if ((m = /^readonly (\w+)\??:/.exec(text))) out.readonly.push(m[1]);
      else if ((m = /^(\w+)\(/.exec(text)) && m[1] !== 'constructor') out.methods.push(m[1]);
    }
    for (const c of text) depth += c === '(' || c === '{' ? 1 : c === ')' || c === '}' ? -1 : 0;
  }
  return out;
}

it('the declared exports are the module\'s', () => {
  const declared = [...declarations.matchAll(/^export declare (const|function|class) (\w+)/gm)];
  assert.deepEqual(declared.map((m) => m[2]).sort(), Object.keys(halvo).sort());
  for (const [, kind, name] of declared) {
    if (kind === 'const') assert.notEqual(typeof halvo[name], 'function', name);
    else assert.equal(typeof halvo[name], 'function', name);
  }
});

it('Model\'s declared members are its prototype\'s: getters without setters, and methods', () => {
  const { readonly, methods } = members(classBody('Model'));
  const proto = Object.getOwnPropertyDescriptors(halvo.Model.prototype);
  delete proto.constructor;
  const getters = Object.keys(proto).filter((k) => proto[k].get);
  const functions = Object.keys(proto).filter((k) => typeof proto[k].value === 'function');
  assert.deepEqual(readonly.sort(), getters.sort());
  assert.ok(getters.every((k) => proto[k].set === undefined));
  assert.deepEqual(methods.sort(), functions.sort());
  assert.deepEqual([...getters, ...functions].sort(), Object.keys(proto).sort());
});

it('HalvoError\'s declared fields are those of a thrown one, and its codes those the package gives', () => {
  const { readonly } = members(classBody('HalvoError'));
  let error;
  try {
    new halvo.Model('/nonexistent/m.hlvo');
  } catch (e) {
    error = e;
  }
  assert.deepEqual(readonly.sort(), Object.keys(error).filter((k) => k !== 'name').sort());
  const codes = [.../HalvoErrorCode =([^;]*);/.exec(declarations)[1].matchAll(/'(\w+)'/g)].map((m) => m[1]);
  const constants = Object.keys(halvo.constants).filter((k) => k !== 'OK').map((k) => `HALVO_${k}`);
  assert.ok(constants.every((c) => codes.includes(c)), `${constants} in ${codes}`);
  const sources = ['src/binding.cpp', 'src/js_values.cpp'].map((f) =>
    fs.readFileSync(path.join(__dirname, '..', f), 'utf8')).join('');
  const given = new Set([...sources.matchAll(/"(HALVO_ERR_\w+)"/g)].map((m) => m[1]));
  given.delete('HALVO_ERR_UNKNOWN');
  assert.deepEqual([...given].sort(), codes.slice().sort());
});
