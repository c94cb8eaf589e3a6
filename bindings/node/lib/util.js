'use strict';
// Helpers shared by the Server class and the test runners' setups.
const fs = require('fs');
const os = require('os');
const path = require('path');

const DEFAULT_BIND = '127.0.0.1';

// A fresh directory for a server started without a root.
function temporaryRoot() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'quorvane-s3-'));
}

function removeTree(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
}

// The address clients use: a server listening on every interface is reached on loopback.
function urlOf(bind, port) {
  const host = bind === '0.0.0.0' ? DEFAULT_BIND : bind;
  return `http://${host}:${port}`;
}

module.exports = { DEFAULT_BIND, temporaryRoot, removeTree, urlOf };
