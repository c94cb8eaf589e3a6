'use strict';
// The compiled addon, built into build/Release by the package's install step.
const path = require('path');

const file = path.join(__dirname, '..', 'build', 'Release', 'quorvane_s3.node');
let addon;
try {
  addon = require(file);
} catch (e) {
  throw new Error(`quorvane-s3: cannot load its addon ${file}: ${e.message}\n` +
    `Build it with "npm rebuild quorvane-s3" (or "node scripts/build.js" in ${path.dirname(__dirname)}).`);
}
module.exports = addon;
