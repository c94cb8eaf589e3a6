'use strict';
// preset: 'quorvane-s3/jest'. Every jest worker process runs its own server;
// each test file finds its address in process.env.QUORVANE_S3_URL (and its
// storage root in QUORVANE_S3_ROOT).
module.exports = {
  testEnvironment: 'node',
  setupFiles: [require.resolve('./setup.js')],
};
