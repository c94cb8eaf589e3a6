'use strict';
// The jest preset and the vitest global setup in a user's project that
// installed this package from its folder, each project with two test files.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const pkg = path.resolve(__dirname, '..');
const projects = path.join(__dirname, 'projects');
const project = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvane-s3-user-project-'));
after(() => fs.rmSync(project, { recursive: true, force: true }));

function run(cmd, args, cwd, env = {}) {
  // Runners colour their summaries when they think a terminal is watching; the checks read plain text.
  const r = spawnSync(cmd, args, {
    cwd, env: { ...process.env, NO_COLOR: '1', FORCE_COLOR: '0', ...env }, encoding: 'utf8', timeout: 120000,
  });
  const out = `${r.stdout}\n${r.stderr}`.replace(/\x1b\[[0-9;]*m/g, '');
  assert.equal(r.status, 0, `${path.basename(args[0] || cmd)} ${args.slice(1).join(' ')} failed:\n${out}`);
  return out;
}

function npm(args, cwd) {
  const cli = process.env.npm_execpath;
  return cli && cli.endsWith('.js') ? run(process.execPath, [cli, ...args], cwd) : run('npm', args, cwd);
}

// The records the test files leave: which process ran them, and where their server was.
function records(dir) {
  return fs.readdirSync(dir).sort().map((f) => JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8')));
}

before(() => {
  fs.cpSync(projects, project, { recursive: true });
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'user-project', private: true }));
  // As a user does it: the package comes from its folder (npm links it and runs its install step).
  npm(['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error', pkg], project);
  assert.ok(fs.existsSync(path.join(project, 'node_modules', 'quorvane-s3', 'package.json')));
});

test('jest: every worker runs its own server, removed when the worker exits', () => {
  const rec = fs.mkdtempSync(path.join(project, 'rec-'));
  const jest = path.join(path.dirname(require.resolve('jest/package.json', { paths: [pkg] })), 'bin', 'jest.js');
  const out = run(process.execPath, [jest, '--ci', '--maxWorkers=2'], path.join(project, 'jest'), { QS3_RECORD_DIR: rec });
  assert.match(out, /Tests:\s+2 passed, 2 total/);
  const seen = records(rec);
  assert.equal(seen.length, 2);
  // Files that ran in the same worker share its server; different workers never do.
  const byPid = new Map(seen.map((r) => [r.pid, r.url]));
  assert.equal(new Set(byPid.values()).size, byPid.size);
  for (const r of seen) assert.equal(fs.existsSync(r.root), false, `${r.root} left behind`);
});

test('vitest: the global setup runs one server for the run, its URL inherited by every worker', () => {
  const rec = fs.mkdtempSync(path.join(project, 'rec-'));
  const vitest = path.join(path.dirname(require.resolve('vitest/package.json', { paths: [pkg] })), 'vitest.mjs');
  const out = run(process.execPath, [vitest, 'run'], path.join(project, 'vitest'), { QS3_RECORD_DIR: rec });
  assert.match(out, /Tests\s+2 passed \(2\)/);
  const seen = records(rec);
  assert.equal(seen.length, 2);
  assert.equal(new Set(seen.map((r) => r.url)).size, 1);
  assert.equal(fs.existsSync(seen[0].root), false, `${seen[0].root} left behind`);
});
