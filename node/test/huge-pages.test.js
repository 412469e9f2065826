'use strict';
// new Model(path, { hugePages }): the mapping collapsed into huge pages by
// default where the kernel can, left as it is with hugePages: false, the
// digests the same either way. The pages are read from /proc/self/smaps;
// what the page cache gives a mapping, and whether the kernel collapses
// one, the halvo program says.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { describe, it } = require('node:test');
const { halvo, scratch, bytes32, tool, needsTool } = require('./support.js');

const seed = bytes32('huge pages');
const shape = [4, 256, 1024]; // 6 MiB and 24 bytes: room for three huge pages
let made = 0;

function newModel() {
  const file = scratch(`pages-${made++}.hlvo`);
  halvo.generate(file, ...shape, { seed: 5n });
  return file;
}

// The kB of the mappings of `file` that are PMD-mapped, and their number.
function pmdMapped(file) {
  let kb = 0;
  let count = 0;
  let current = null;
  for (const line of fs.readFileSync('/proc/self/smaps', 'utf8').split('\n')) {
    const fields = line.trim().split(/\s+/);
    if (fields[0] === '') continue;
    if (!fields[0].endsWith(':')) {
      current = fields.length > 5 ? fields.slice(5).join(' ') : null;
      if (current === file) count++;
    } else if (current === file && fields[0] === 'FilePmdMapped:') {
      kb += Number(fields[1]);
    }
  }
  return { kb, count };
}

const info = (...argv) => JSON.parse(tool('info', '--json', ...argv));

describe('the hugePages option', () => {
  it('false leaves the mapping with the pages the page cache gives', needsTool, () => {
    const file = newModel();
    const cache = info(file, '--no-huge-pages').huge_page_bytes / 1024;
    const m = new halvo.Model(file, { hugePages: false });
    try {
      assert.deepEqual(pmdMapped(file), { kb: cache, count: 1 });
      const left = m.digest(seed, 3);
      const other = new halvo.Model(file);
      assert.deepEqual(other.digest(seed, 3), left);
      other.close();
    } finally {
      m.close();
    }
  });

  it('collapses the mapping by default where the kernel can', needsTool, (t) => {
    if (info(newModel()).page_size !== '2 MiB') return t.skip('the kernel collapses no mapping here');
    const file = newModel();
    if (info(file, '--no-huge-pages').huge_page_bytes > 0)
      return t.skip('the page cache is in huge pages already: no collapse is seen');
    for (const options of [undefined, {}, { hugePages: true }]) {
      const fresh = newModel();
      const m = new halvo.Model(fresh, options);
      assert.deepEqual(pmdMapped(fresh), { kb: 6 * 1024, count: 1 }, JSON.stringify(options));
      m.close();
    }
  });

  it('is a boolean, the one option', () => {
    const file = newModel();
    for (const [options, message] of [
      [{ hugePages: 'no' }, /hugePages must be a boolean, not a string/],
      [{ hugePages: 0 }, /hugePages must be a boolean/],
      [{ huge: false }, /options has no option "huge"; it takes hugePages/],
      [null, /options must be an object, not null/],
      [false, /options must be an object/],
    ])
      assert.throws(() => new halvo.Model(file, options), { name: 'TypeError', message });
  });

  it('where the kernel cannot collapse, the model opens all the same', (t) => {
    const mount = fs.readFileSync('/proc/mounts', 'utf8').split('\n')
      .map((l) => l.split(' ')).filter((f) => f[1] === '/dev/shm').at(-1);
    const never = mount && mount[2] === 'tmpfs' && (!mount[3].includes('huge=') || mount[3].includes('huge=never'));
    const forced = fs.readFileSync('/sys/kernel/mm/transparent_hugepage/shmem_enabled', 'utf8').includes('[force]');
    if (!never || forced) return t.skip('/dev/shm is no tmpfs without huge pages here');
    const file = `/dev/shm/halvo-node-pages-${process.pid}.hlvo`;
    try {
      halvo.generate(file, ...shape, { seed: 5n });
      const m = new halvo.Model(file);
      assert.deepEqual(pmdMapped(file), { kb: 0, count: 1 });
      const reference = new halvo.Model(newModel());
      assert.deepEqual(m.digest(seed, 1), reference.digest(seed, 1));
      m.close();
      reference.close();
    } finally {
      fs.rmSync(file, { force: true });
    }
  });
});
