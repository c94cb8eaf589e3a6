'use strict';
// One server per test-runner worker process, for the runners' setup files:
// started on the first call in a process (synchronously, since a setup file
// must have it before the test file's own code runs), reused by every later
// test file of that worker, stopped and its directory removed when the process
// exits. Its address reaches the tests through the environment.
const native = require('./native');
const { urlOf, temporaryRoot, removeTree } = require('./util');

const URL_VAR = 'QUORVANE_S3_URL';
const ROOT_VAR = 'QUORVANE_S3_ROOT';

function workerServer(env = process.env) {
  let cur = native.current();
  if (cur === null) {
    const root = temporaryRoot();
    try {
      native.startSync({ root, temporary: true });
    } catch (e) {
      removeTree(root);
      // Another thread of this process may have won the start.
      if (native.current() === null) throw e;
    }
    cur = native.current();
  }
  env[URL_VAR] = urlOf(cur.bind, cur.port);
  env[ROOT_VAR] = cur.root;
  return cur;
}

module.exports = { workerServer, URL_VAR, ROOT_VAR };
