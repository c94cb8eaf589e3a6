'use strict';
// Prints what binding.gyp needs from the library's tree, one word a line:
//   sources   every .cc file under src/, at any depth, relative to this package
//   include   the library's include directories, relative to this package
// The sources are found by walking src/, so that files may move between its
// folders without this package being told.
const fs = require('fs');
const path = require('path');

const pkg = path.resolve(__dirname, '..');
const tree = path.resolve(pkg, '..', '..');

function libraryTree() {
  if (!fs.existsSync(path.join(tree, 'include', 'quorvane_s3.h')) || !fs.existsSync(path.join(tree, 'src'))) {
    throw new Error(`the library's sources are not where this package expects them (${tree}/src and ` +
      `${tree}/include): install quorvane-s3 from its source tree (npm install path/to/bindings/node)`);
  }
  return tree;
}

function ccFiles(dir, out) {
  const entries = fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1));
  for (const e of entries) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) ccFiles(p, out);
    else if (e.isFile() && e.name.endsWith('.cc')) out.push(p);
  }
  return out;
}

function sources() {
  return ccFiles(path.join(libraryTree(), 'src'), []).map((p) => path.relative(pkg, p));
}

function includes() {
  const t = libraryTree();
  return [path.join(t, 'src'), path.join(t, 'include')].map((p) => path.relative(pkg, p));
}

module.exports = { sources, includes, libraryTree };

if (require.main === module) {
  const what = process.argv[2];
  const list = what === 'sources' ? sources() : what === 'include' ? includes() : null;
  if (!list) {
    process.stderr.write('usage: node scripts/sources.js sources|include\n');
    process.exit(2);
  }
  process.stdout.write(list.join('\n') + '\n');
}
