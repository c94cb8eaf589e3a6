'use strict';
// globalSetup: ['quorvane-s3/vitest']. Vitest runs a global setup once, in its
// main process, before any worker starts: the server runs there for the whole
// run, and every worker inherits its address as process.env.QUORVANE_S3_URL
// (and its storage root as QUORVANE_S3_ROOT). It stops, and its temporary
// directory goes, when the run ends.
const { Server } = require('./lib/index');
const { URL_VAR, ROOT_VAR } = require('./lib/runner');

async function setup() {
  const s3 = await Server.start();
  process.env[URL_VAR] = s3.url;
  process.env[ROOT_VAR] = s3.root;
  return async function teardown() {
    await s3.stop();
  };
}

module.exports = setup;
module.exports.setup = setup;
