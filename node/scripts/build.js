'use strict';
// `npm install`'s build of the addon: the project's own CMake build, the
// halvo_node target alone, copied to build/halvo.node. The project is the
// checkout this package sits in (node/ of it), or the copy that `npm pack`
// bundled into project/. Needs cmake and g++ (scripts/install-deps node).
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const pkg = path.resolve(__dirname, '..');
const bundled = path.join(pkg, 'project');
const checkout = path.join(pkg, '..');
const isProject = (dir) => fs.existsSync(path.join(dir, 'CMakeLists.txt')) &&
  fs.existsSync(path.join(dir, 'services', 'CMakeLists.txt'));
const root = isProject(bundled) ? bundled : isProject(checkout) ? checkout : null;
if (root === null) {
  console.error(`halvo: no project sources to build from in ${bundled} or ${checkout}`);
  process.exit(1);
}

// The headers of the node that runs this script, else the system's.
const headers = [path.join(path.dirname(process.execPath), '..', 'include', 'node'), '/usr/include/node']
  .find((dir) => fs.existsSync(path.join(dir, 'node_api.h')));
if (headers === undefined) {
  console.error('halvo: node_api.h not found: install the Node.js headers (scripts/install-deps node)');
  process.exit(1);
}

const which = (name) => (process.env.PATH || '').split(path.delimiter)
  .some((dir) => dir && fs.existsSync(path.join(dir, name)));
const out = path.join(pkg, 'build');
const binary = path.join(out, 'cmake');
const run = (cmd, argv) => execFileSync(cmd, argv, { stdio: 'inherit' });
try {
  run('cmake', ['-S', root, '-B', binary, ...(which('ninja') ? ['-G', 'Ninja'] : []),
    '-DCMAKE_BUILD_TYPE=Release', '-DHALVO_BUILD_NODE=ON', `-DHALVO_NODE_SOURCE_DIR=${pkg}`,
    `-DHALVO_NODE_INCLUDE_DIR=${headers}`, '-DHALVO_BUILD_TESTS=OFF', '-DHALVO_BUILD_BENCH=OFF',
    '-DHALVO_BUILD_TOOLS=OFF', '-DHALVO_BUILD_PYTHON=OFF']);
  const jobs = String(Math.min(os.availableParallelism ? os.availableParallelism() : os.cpus().length, 8));
  run('cmake', ['--build', binary, '--target', 'halvo_node', '--parallel', jobs]);
} catch (e) {
  console.error(`halvo: the build failed (${e.message})`);
  process.exit(1);
}
fs.copyFileSync(path.join(binary, 'node', 'halvo.node'), path.join(out, 'halvo.node'));
// The objects are of no further use to an installed package.
fs.rmSync(binary, { recursive: true, force: true });
