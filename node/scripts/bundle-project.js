'use strict';
// `npm pack`'s copy of the project sources the addon is built from into
// project/, so that the tarball builds on a machine without the checkout;
// with --remove, the copy's removal once packed. The package's own
// CMakeLists.txt and src/ stay at its root.
const fs = require('node:fs');
const path = require('node:path');

const pkg = path.resolve(__dirname, '..');
const target = path.join(pkg, 'project');
const root = path.join(pkg, '..');
const parts = ['CMakeLists.txt', 'cmake', 'include', 'src', 'services', 'examples'];

fs.rmSync(target, { recursive: true, force: true });
if (process.argv[2] !== '--remove') {
  for (const part of parts) {
    fs.cpSync(path.join(root, part), path.join(target, part), {
      recursive: true,
      filter: (src) => !/\.(hlvo|tmp)$/.test(src),
    });
  }
}
