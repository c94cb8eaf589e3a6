// The console of quorvane-s3d in a real browser: the system's chromium, headless, driven by
// playwright-core, against servers this test starts and fills through the S3 side.
//
//   QS3D=build/quorvane-s3d node tests/console/browser_test.mjs
//
// QS3_CONSOLE_ARTIFACTS names the folder for the screenshots (default: a temporary one);
// QS3_CHROMIUM a browser other than the chromium on PATH. Exits 77 (skipped) with the reason
// when the browser or playwright-core is missing: scripts/install-deps --clients brings both.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';

function skip(reason) {
  console.log('console_browser: SKIPPED: ' + reason);
  process.exit(77);
}

const QS3D = process.env.QS3D;
if (!QS3D || !existsSync(QS3D)) skip('QS3D does not name the quorvane-s3d program (got ' + QS3D + ')');
const CHROMIUM = process.env.QS3_CHROMIUM ||
  (process.env.PATH || '').split(delimiter).map((d) => join(d, 'chromium')).find((p) => existsSync(p));
if (!CHROMIUM) skip('no chromium on PATH (scripts/install-deps --clients installs Debian\'s)');
let chromium;
try {
  ({ chromium } = createRequire(import.meta.url)('playwright-core'));
} catch (e) {
  skip('playwright-core is not installed in tests/console (scripts/install-deps --clients runs npm ci there)');
}
const ARTIFACTS = process.env.QS3_CONSOLE_ARTIFACTS || mkdtempSync(join(tmpdir(), 'qs3-console-shots-'));
mkdirSync(ARTIFACTS, { recursive: true });

const ACCESS = 'CONSOLETESTKEY';
const SECRET = 'console-test-secret/never+shown';

// ---- Servers and S3 requests

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

// Starts quorvane-s3d with its console on a free port; resolves once it printed the console's address.
async function startServer({ keys = false } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'qs3-console-root-'));
  const port = await freePort();
  const env = { ...process.env };
  delete env.QUORVANE_S3_SECRET_KEY;
  const args = ['--port', String(port), '--root', root, '--console', '127.0.0.1:0'];
  if (keys) {
    args.push('--access-key', ACCESS);
    env.QUORVANE_S3_SECRET_KEY = SECRET;
  }
  const proc = spawn(QS3D, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no console address within 30 s: ' + out)), 30000);
    const onData = (b) => {
      out += b;
      const m = out.match(/^console: (\S+)$/m);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    };
    proc.stdout.on('data', onData);
    proc.stderr.on('data', (b) => { out += b; });
    proc.once('exit', (code) => { clearTimeout(timer); reject(new Error('quorvane-s3d exited ' + code + ': ' + out)); });
  });
  const origin = new URL(url).origin;
  return {
    root, port, url, origin, output: () => out,
    s3: 'http://127.0.0.1:' + port,
    // Stops the server and checks that it ended cleanly (under the sanitizers, without a report).
    async stop() {
      proc.kill('SIGTERM');
      const code = await new Promise((r) => (proc.exitCode !== null ? r(proc.exitCode) : proc.once('exit', r)));
      rmSync(root, { recursive: true, force: true });
      assert.equal(code, 0, 'quorvane-s3d ended with ' + code + ': ' + out);
    },
  };
}

// One unsigned S3 request; the status.
async function s3(server, method, path, body) {
  const r = await fetch(server.s3 + path, { method, body });
  await r.arrayBuffer();
  return r.status;
}

// Runs fn over items, limit at a time.
async function eachLimited(items, limit, fn) {
  let next = 0;
  await Promise.all(Array.from({ length: limit }, async () => {
    while (next < items.length) await fn(items[next++]);
  }));
}

const md5 = (s) => createHash('md5').update(s).digest('hex');

// ---- The browser

let context;

before(async () => {
  const profile = mkdtempSync(join(tmpdir(), 'qs3-console-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    // The sandbox cannot start as root; everyone else keeps it.
    chromiumSandbox: !(process.getuid && process.getuid() === 0),
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 900 },
  });
  context.setDefaultTimeout(20000);
});

after(async () => {
  if (context) await context.close();
});

// The text of every cell of the row matched by selector.
async function rowCells(page, selector) {
  const row = page.locator(selector);
  await row.waitFor();
  return row.locator('td').allInnerTexts();
}

describe('console without keys', () => {
  let server;
  const alpha = {
    'readme.txt': 'hello console',
    'docs/2024/report.txt': 'the yearly report, nested two levels down',
    'docs/notes/a b.txt': 'a key with a space',
  };

  before(async () => {
    server = await startServer();
    assert.equal(await s3(server, 'PUT', '/alpha'), 200);
    assert.equal(await s3(server, 'PUT', '/many'), 200);
    for (const [k, v] of Object.entries(alpha))
      assert.equal(await s3(server, 'PUT', '/alpha/' + k.split('/').map(encodeURIComponent).join('/'), v), 200);
    const keys = Array.from({ length: 300 }, (_, i) => 'batch/item-' + String(i).padStart(3, '0') + '.txt');
    await eachLimited(keys, 8, async (k) => assert.equal(await s3(server, 'PUT', '/many/' + k, 'x'.repeat(10)), 200));
  });
  after(async () => { if (server) await server.stop(); });

  test('the bucket table shows each bucket with its objects and bytes', async () => {
    const page = await context.newPage();
    await page.goto(server.url);
    const bytes = Object.values(alpha).reduce((n, v) => n + v.length, 0);
    assert.deepEqual(await rowCells(page, '#buckets tr[data-bucket="alpha"]'), ['alpha', '3', bytes + ' B']);
    // The report counts 256 objects of the 300: the table says there are at least that many.
    assert.deepEqual(await rowCells(page, '#buckets tr[data-bucket="many"]'), ['many', '256+', '2.50 KiB+']);
    assert.equal(await page.locator('#buckets tbody tr').count(), 2);
    assert.ok(await page.locator('#buckets-capped').isVisible());
    assert.equal(await page.locator('#endpoint').innerText(), server.s3);
    assert.equal(await page.locator('#cfg-auth').innerText(), 'off');
    assert.equal(await page.locator('#client-aws').innerText(),
      'AWS_ACCESS_KEY_ID=x AWS_SECRET_ACCESS_KEY=x AWS_DEFAULT_REGION=us-east-1 aws --endpoint-url ' + server.s3 + ' s3 ls');
    assert.match(await page.locator('#client-boto3').innerText(), new RegExp('endpoint_url="' + server.s3 + '"'));
    await page.locator('#buckets a', { hasText: 'alpha' }).click();
    await page.waitForURL(server.origin + '/bucket/alpha');
    await page.close();
  });

  test('a bucket page lists its objects with nested keys, sizes, ETags and times', async () => {
    const page = await context.newPage();
    await page.goto(server.origin + '/bucket/alpha');
    const key = 'docs/2024/report.txt';
    const [k, size, etag, modified] = await rowCells(page, `#objects tr[data-key="${key}"]`);
    assert.equal(k, key);
    assert.equal(size, String(alpha[key].length));
    assert.equal(etag, md5(alpha[key]));
    assert.match(modified, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z$/);
    assert.deepEqual(await page.locator('#objects td.key').allInnerTexts(),
      ['docs/2024/report.txt', 'docs/notes/a b.txt', 'readme.txt']);
    assert.equal(await page.locator('#objects-note').isVisible(), false);
    assert.equal(await page.locator('#objects-summary').innerText(), '3 objects, ' +
      Object.values(alpha).reduce((n, v) => n + v.length, 0) + ' B.');
    await page.close();
  });

  test('a bucket of more than 256 objects shows the first 256, says so, and how to list them all', async () => {
    const page = await context.newPage();
    await page.goto(server.origin + '/bucket/many');
    const note = page.locator('#objects-note');
    await note.waitFor({ state: 'visible' });
    assert.match(await note.innerText(), /more than 256 objects/);
    assert.equal(await page.locator('#ls-line').innerText(),
      'aws --endpoint-url ' + server.s3 + ' s3 ls s3://many --recursive');
    assert.equal(await page.locator('#objects tbody tr').count(), 256);
    assert.deepEqual((await rowCells(page, '#objects tbody tr:last-child')).slice(0, 2), ['batch/item-255.txt', '10']);
    await page.screenshot({ path: join(ARTIFACTS, 'console-bucket.png') });
    await page.close();
  });

  test('the statistics and the chart follow requests as they are made', async () => {
    const page = await context.newPage();
    await page.goto(server.url);
    const requests = page.locator('#stat-requests');
    await page.waitForFunction(() => /^\d/.test(document.getElementById('stat-requests').textContent));
    const before = Number((await requests.innerText()).replace(/,/g, ''));
    assert.ok(before >= 305, 'the fill made 305 requests, the page shows ' + before);
    // Spread over three seconds, so that the chart has a few readings to draw.
    for (let i = 0; i < 30; i++) {
      assert.equal(await s3(server, 'GET', '/alpha/readme.txt'), 200);
      await new Promise((r) => setTimeout(r, 100));
    }
    await page.waitForFunction((n) =>
      Number(document.getElementById('stat-requests').textContent.replace(/,/g, '')) >= n, before + 30);
    await page.waitForFunction(() => document.getElementById('stat-served').textContent !== '0 B');
    // Some point of the requests line rose above the bottom of the chart.
    await page.waitForFunction(() => {
      const line = document.querySelector('#chart-requests polyline');
      if (!line) return false;
      const ys = line.getAttribute('points').split(' ').map((p) => Number(p.split(',')[1]));
      return ys.length >= 2 && Math.min(...ys) < 80;
    });
    await page.screenshot({ path: join(ARTIFACTS, 'console.png'), fullPage: true });
    await page.close();
  });

  test('unknown paths, invalid bucket names and other methods get plain refusals', async () => {
    const cases = [
      ['GET', '/nothing/here', 404, /no such page/],
      ['GET', '/api/nothing', 404, /no such page/],
      ['GET', '/bucket/Not_Valid', 400, /not a valid bucket name/],
      ['GET', '/bucket/a%2Fb', 400, /not a valid bucket name/],
      ['GET', '/api/bucket/ab', 400, /not a valid bucket name/],
      ['GET', '/bucket/no-such-bucket', 404, /no such bucket/],
      ['GET', '/api/bucket/no-such-bucket', 404, /no such bucket/],
      ['POST', '/', 405, /only reads/],
      ['DELETE', '/api/bucket/alpha', 405, /only reads/],
    ];
    for (const [method, path, status, text] of cases) {
      const r = await fetch(server.origin + path, { method });
      assert.equal(r.status, status, method + ' ' + path);
      assert.match(r.headers.get('content-type'), /^text\/plain/, path);
      assert.match(await r.text(), text, path);
    }
    assert.equal(await s3(server, 'GET', '/alpha/readme.txt'), 200, 'the DELETE changed nothing');
  });

  test('the console and the S3 side admit their connections apart', async () => {
    const hold = (port, n) => Promise.all(Array.from({ length: n }, () => new Promise((resolve, reject) => {
      const s = net.connect(port, '127.0.0.1', () => resolve(s));
      s.once('error', reject);
    })));
    const consolePort = Number(new URL(server.url).port);
    // Forty idle console connections leave the S3 side all of its 32.
    const idleConsole = await hold(consolePort, 40);
    await eachLimited(Array.from({ length: 32 }, (_, i) => i), 32, async () =>
      assert.equal(await s3(server, 'GET', '/alpha/readme.txt'), 200));
    // With the S3 side full, the console still answers: it reads the reports, never the S3 port.
    const idleS3 = await hold(server.port, 32);
    await new Promise((r) => setTimeout(r, 200));
    const r = await fetch(server.origin + '/api/buckets?refresh=1');
    assert.equal(r.status, 200);
    assert.equal((await r.json()).count, 2);
    for (const s of [...idleConsole, ...idleS3]) s.destroy();
  });
});

describe('console with keys', () => {
  let server;
  before(async () => {
    server = await startServer({ keys: true });
  });
  after(async () => { if (server) await server.stop(); });

  test('the printed address carries a fresh token and nothing else passes', async () => {
    const token = new URL(server.url).searchParams.get('token');
    assert.match(token, /^[0-9a-f]{32}$/);
    const other = await startServer({ keys: true });
    const otherToken = new URL(other.url).searchParams.get('token');
    await other.stop();
    assert.notEqual(otherToken, token, 'each start draws its own token');
    const cookie = 'qs3_console_' + new URL(server.url).port;
    const refused = [
      ['/', {}],
      ['/api/stats', {}],
      ['/api/buckets', {}],
      ['/nothing', {}],
      ['/?token=' + otherToken, {}],
      ['/?token=' + token.slice(0, 31), {}],
      ['/?token=', {}],
      ['/', { cookie: cookie + '=' + otherToken }],
      ['/api/stats', { cookie: cookie + '=' + token.toUpperCase() }],
    ];
    for (const [path, headers] of refused) {
      const r = await fetch(server.origin + path, { headers, redirect: 'manual' });
      assert.equal(r.status, 403, path + ' ' + JSON.stringify(headers));
      assert.match(r.headers.get('content-type'), /^text\/plain/);
      assert.match(await r.text(), /^403 Forbidden/);
    }
    const ok = await fetch(server.origin + '/api/stats', { headers: { cookie: cookie + '=' + token } });
    assert.equal(ok.status, 200);
  });

  test('the browser keeps the token in a cookie, and never sees a key', async () => {
    const page = await context.newPage();
    await page.goto(server.url);
    // The token leaves the address bar at once.
    assert.equal(page.url(), server.origin + '/');
    await page.waitForFunction(() => document.getElementById('cfg-auth').textContent.startsWith('on'));
    assert.ok(await page.locator('#buckets-empty').isVisible());
    const cookies = await context.cookies(server.origin);
    const kept = cookies.find((c) => c.name === 'qs3_console_' + new URL(server.url).port);
    assert.ok(kept && kept.httpOnly && kept.sameSite === 'Strict', JSON.stringify(cookies));
    await page.reload();
    await page.locator('#buckets-empty').waitFor({ state: 'visible' });
    const seen = [await page.content()];
    for (const p of ['/api/stats', '/api/buckets'])
      seen.push(await (await page.request.get(server.origin + p)).text());
    for (const text of seen) {
      assert.ok(!text.includes(SECRET), 'the secret key reached the page');
      assert.ok(!text.includes(ACCESS), 'the access key reached the page');
    }
    assert.match(await page.locator('#client-aws').innerText(), /YOUR_SECRET_KEY/);
    // Without the cookie the same address is refused.
    await context.clearCookies();
    const refused = await page.goto(server.origin + '/');
    assert.equal(refused.status(), 403);
    assert.match(await page.locator('body').innerText(), /needs the address with the token/);
    await page.close();
  });
});

after(() => {
  for (const f of ['console.png', 'console-bucket.png']) {
    const p = join(ARTIFACTS, f);
    if (existsSync(p)) console.log('screenshot: ' + p + ' (' + statSync(p).size + ' bytes)');
  }
});
