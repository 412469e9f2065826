'use strict';
// The compiled addon: halvo.node beside the package's files in a build
// tree of the project, or under build/ where `npm install` put it.
const path = require('node:path');
const fs = require('node:fs');

const places = [path.join(__dirname, '..', 'halvo.node'), path.join(__dirname, '..', 'build', 'halvo.node')];
const found = places.find((p) => fs.existsSync(p));
if (found === undefined) {
  throw new Error(`halvo: the addon is not built; looked for ${places.join(' and ')} ` +
    '(npm install builds it; after an install that skipped its scripts, run `npm rebuild halvo` in the ' +
    'project; the project\'s CMake build with HALVO_BUILD_NODE=ON builds it too)');
}
module.exports = require(found);
