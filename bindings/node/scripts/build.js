'use strict';
// Builds the addon (build/Release/quorvane_s3.node) from addon/ and the
// library's own sources with the node-gyp this package pins. Runs as the
// package's install step and before its tests; an unchanged tree rebuilds
// nothing. Node's headers come from the running Node's own installation when
// it has them (as Debian's nodejs does, in /usr/include/node), so nothing is
// downloaded; npm_config_nodedir, when set, wins.
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { libraryTree } = require('./sources');

const pkg = path.resolve(__dirname, '..');
// Parallel compile jobs: the library's sources build in a few seconds this way.
const MAX_JOBS = 8;

function fail(message) {
  process.stderr.write(`quorvane-s3: ${message}\n`);
  process.exit(1);
}

function run(cmd, args, what) {
  const r = spawnSync(cmd, args, { cwd: pkg, stdio: 'inherit' });
  if (r.error) fail(`${what}: ${r.error.message}`);
  if (r.status !== 0) fail(`${what} failed (exit ${r.status === null ? r.signal : r.status})`);
}

function resolves(name) {
  try {
    require.resolve(name, { paths: [pkg] });
    return true;
  } catch {
    return false;
  }
}

// The pinned build tools, installed from the lock file when they are missing:
// npm does not install the dependencies of a package it links from a folder.
function ensureBuildTools() {
  if (resolves('node-gyp/bin/node-gyp.js') && resolves('node-addon-api')) return;
  const npmCli = process.env.npm_execpath;
  const [cmd, pre] = npmCli && npmCli.endsWith('.js') ? [process.execPath, [npmCli]] : ['npm', []];
  process.stderr.write(`quorvane-s3: installing node-gyp and node-addon-api from ${pkg}/package-lock.json\n`);
  run(cmd, [...pre, 'ci', '--omit=dev', '--ignore-scripts', '--no-audit', '--no-fund'], 'npm ci');
}

function nodeDirArgs() {
  if (process.env.npm_config_nodedir) return [];
  const prefix = path.dirname(path.dirname(process.execPath));
  const headers = path.join(prefix, 'include', 'node');
  if (fs.existsSync(path.join(headers, 'node_api.h')) && fs.existsSync(path.join(headers, 'common.gypi'))) {
    return [`--nodedir=${prefix}`];
  }
  return [];
}

function main() {
  try {
    libraryTree();
  } catch (e) {
    fail(e.message);
  }
  const yy = spawnSync('pkg-config', ['--exists', 'yyjson >= 0.12']);
  if (yy.error || yy.status !== 0) {
    fail('the library needs yyjson 0.12 or later, found through pkg-config (Debian: libyyjson-dev; ' +
      "the source tree's scripts/install-deps installs it)");
  }
  ensureBuildTools();
  const gyp = require.resolve('node-gyp/bin/node-gyp.js', { paths: [pkg] });
  const cpus = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  const jobs = Math.max(1, Math.min(MAX_JOBS, cpus));
  const common = [...nodeDirArgs(), '--loglevel=warn'];
  run(process.execPath, [gyp, 'configure', ...common], 'node-gyp configure');
  run(process.execPath, [gyp, 'build', `--jobs=${jobs}`, ...common], 'node-gyp build');
}

main();
