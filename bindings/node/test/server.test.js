'use strict';
// The Server class against real S3 clients: the AWS SDK for JavaScript v3 and minio-js.
const { test, describe, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const {
  S3Client, CreateBucketCommand, PutObjectCommand, GetObjectCommand, ListBucketsCommand,
} = require('@aws-sdk/client-s3');
const Minio = require('minio');
const { Server } = require('..');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvane-s3-node-test-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
let dirs = 0;
const freshDir = () => path.join(scratch, `root-${++dirs}`);

const KEYS = { accessKey: 'node-test-access', secretKey: 'node-test-secret' };

function sdkClient(s3, secretKey = s3.secretKey) {
  return new S3Client({
    endpoint: s3.url, forcePathStyle: true, region: 'us-east-1', maxAttempts: 1,
    credentials: { accessKeyId: s3.accessKey || 'unused', secretAccessKey: secretKey || 'unused' },
  });
}

function minioClient(s3, secretKey = s3.secretKey) {
  const u = new URL(s3.url);
  return new Minio.Client({
    endPoint: u.hostname, port: Number(u.port), useSSL: false, pathStyle: true, region: 'us-east-1',
    accessKey: s3.accessKey || 'unused', secretKey: secretKey || 'unused',
  });
}

// The same round trip through each client: make a bucket, put, get, list.
const CLIENTS = {
  'JS SDK v3': {
    make: sdkClient,
    async roundTrip(c, bucket, key, body) {
      await c.send(new CreateBucketCommand({ Bucket: bucket }));
      await c.send(new PutObjectCommand({ Bucket: bucket, Key: key, Body: body }));
      const got = await c.send(new GetObjectCommand({ Bucket: bucket, Key: key }));
      const listed = await c.send(new ListBucketsCommand({}));
      return { body: Buffer.from(await got.Body.transformToByteArray()), buckets: listed.Buckets.map((b) => b.Name) };
    },
    status: (e) => e.$metadata && e.$metadata.httpStatusCode,
    close: (c) => c.destroy(),
  },
  'minio-js': {
    make: minioClient,
    async roundTrip(c, bucket, key, body) {
      await c.makeBucket(bucket, 'us-east-1');
      await c.putObject(bucket, key, body, body.length);
      const chunks = [];
      for await (const chunk of await c.getObject(bucket, key)) chunks.push(chunk);
      return { body: Buffer.concat(chunks), buckets: (await c.listBuckets()).map((b) => b.name) };
    },
    status: (e) => (e.code === 'AccessDenied' || e.code === 'SignatureDoesNotMatch' ? 403 : e.code),
    close: () => {},
  },
};

async function answers(url) {
  try {
    return (await fetch(url)).status;
  } catch {
    return null;
  }
}

describe('lifecycle', () => {
  test('start, stop and restart on the same root keep the data; a new start picks a free port', async () => {
    const root = freshDir();
    const s3 = await Server.start({ root });
    assert.ok(s3.running);
    assert.match(s3.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(s3.root, root);
    assert.equal(await answers(s3.url), 200);
    assert.equal((await fetch(`${s3.url}/kept`, { method: 'PUT' })).status, 200);

    await s3.stop();
    assert.equal(s3.running, false);
    assert.equal(await answers(s3.url), null);
    await s3.stop(); // a second stop does nothing

    const again = await Server.start({ root });
    assert.ok(again.running && !s3.running);
    assert.deepEqual(again.buckets(), { buckets: ['kept'], count: 1 });
    assert.throws(() => s3.stats(), /another one has started/);
    await s3.stop(); // a stale handle never stops the server that followed it
    assert.ok(again.running);
    await again.stop();
    assert.ok(fs.existsSync(root), 'a root the caller named is never removed');
  });

  test('without a root the server gets a temporary directory that stop removes', async () => {
    const s3 = await Server.start();
    assert.ok(fs.statSync(s3.root).isDirectory());
    assert.equal(Server.current().url, s3.url);
    await s3.stop();
    assert.equal(fs.existsSync(s3.root), false);
    assert.equal(Server.current(), null);
  });

  test('an explicit port is used', async () => {
    const probe = net.createServer();
    await new Promise((r) => probe.listen(0, '127.0.0.1', r));
    const { port } = probe.address();
    await new Promise((r) => probe.close(r));
    const s3 = await Server.start({ root: freshDir(), port });
    assert.equal(s3.port, port);
    assert.equal(await answers(s3.url), 200);
    await s3.stop();
  });

  test('one server per process: a second start is refused while one runs', async () => {
    const first = await Server.start({ root: freshDir() });
    await assert.rejects(Server.start({ root: freshDir() }), { message: 'server already running' });
    assert.ok(first.running);
    assert.equal(await answers(first.url), 200);
    await first.stop();

    // Two starts at once: exactly one wins.
    const both = await Promise.allSettled([Server.start({ root: freshDir() }), Server.start({ root: freshDir() })]);
    const won = both.filter((r) => r.status === 'fulfilled');
    assert.equal(won.length, 1);
    assert.equal(both.find((r) => r.status === 'rejected').reason.message, 'server already running');
    await won[0].value.stop();
  });

  test('a start that fails rejects with the library message', async (t) => {
    const file = path.join(scratch, 'a-file');
    fs.writeFileSync(file, '');
    const busy = net.createServer();
    await new Promise((r) => busy.listen(0, '127.0.0.1', r));
    t.after(() => busy.close());
    const busyPort = busy.address().port;
    const cases = [
      [{ root: path.join(file, 'sub') }, `cannot create storage root ${path.join(file, 'sub')}`],
      [{ root: freshDir(), port: busyPort }, `bind failed on 127.0.0.1:${busyPort} (in use?)`],
      [{ root: freshDir(), bind: 'localhost' }, 'invalid bind address localhost'],
      [{ root: freshDir(), port: 65536 }, 'invalid port 65536'],
      [{ root: '' }, 'storage_root required'],
      [{ root: '/' + 'r'.repeat(4095) }, 'storage_root too long'],
    ];
    for (const [options, message] of cases) {
      await assert.rejects(Server.start(options), (e) => e.message === message, JSON.stringify(options));
    }
    const before = fs.readdirSync(os.tmpdir()).filter((n) => n.startsWith('quorvane-s3-')).length;
    await assert.rejects(Server.start({ bind: 'localhost' }), { message: 'invalid bind address localhost' });
    assert.equal(fs.readdirSync(os.tmpdir()).filter((n) => n.startsWith('quorvane-s3-')).length, before,
      'a failed start removes the temporary root it made');
    const s3 = await Server.start({ root: freshDir() });
    await s3.stop();
  });

  test('malformed options are refused before the library sees them', async () => {
    const cases = [
      [{ root: 5 }, TypeError],
      [{ root: 'a\0b' }, TypeError],
      [{ port: 1.5 }, TypeError],
      [{ port: '9000' }, TypeError],
      [{ bind: 127 }, TypeError],
      [{ accessKey: 'a' }, TypeError],
      [{ accessKey: 'a', secretKey: 'b'.repeat(256) }, RangeError],
      [{ access_key: 'a' }, TypeError],
      ['root', TypeError],
    ];
    for (const [options, type] of cases) {
      await assert.rejects(Server.start(options), type, JSON.stringify(options));
    }
    assert.equal(Server.current(), null);
    assert.throws(() => new Server(), TypeError);
  });

  test('the event loop runs on while a stop waits for a request in progress', async () => {
    const s3 = await Server.start({ root: freshDir() });
    // A request head that never ends holds its connection thread, and the stop
    // waits for it (5 s at most) on a worker thread.
    const held = net.connect(s3.port, '127.0.0.1');
    await new Promise((r) => held.on('connect', r));
    held.write('GET / HTTP/1.1\r\nHost: x\r\n');
    await new Promise((r) => setTimeout(r, 100));
    let ticks = 0;
    const timer = setInterval(() => ticks++, 20);
    try {
      await s3.stop();
    } finally {
      clearInterval(timer);
      held.destroy();
    }
    assert.equal(s3.running, false);
    assert.ok(ticks >= 10, `only ${ticks} timer ticks while the stop waited`);
  });
});

describe('clients', () => {
  for (const [name, client] of Object.entries(CLIENTS)) {
    for (const keys of [null, KEYS]) {
      test(`${name}, authentication ${keys ? 'on' : 'off'}`, async () => {
        const s3 = await Server.start({ root: freshDir(), ...(keys || {}) });
        assert.equal(s3.auth, !!keys);
        const c = client.make(s3);
        try {
          const body = crypto.randomBytes(70000);
          const r = await client.roundTrip(c, 'round-trip', 'docs/a.bin', body);
          assert.ok(r.body.equals(body));
          assert.deepEqual(r.buckets, ['round-trip']);
          const wrong = client.make(s3, 'not-the-secret');
          try {
            if (keys) {
              await assert.rejects(client.roundTrip(wrong, 'intruder', 'k', Buffer.from('x')),
                (e) => client.status(e) === 403);
              assert.deepEqual(s3.buckets().buckets, ['round-trip']);
            }
          } finally {
            client.close(wrong);
          }
        } finally {
          client.close(c);
          await s3.stop();
        }
      });
    }
  }
});

describe('reports', () => {
  test('stats, buckets and objects come back parsed', async () => {
    const root = freshDir();
    fs.mkdirSync(path.join(root, 'photos', 'dir', 'sub'), { recursive: true });
    fs.writeFileSync(path.join(root, 'photos', 'dir', 'sub', 'x'), 'hello');
    fs.writeFileSync(path.join(root, 'photos', 'top'), '0123456789');
    fs.mkdirSync(path.join(root, 'empty'));
    const s3 = await Server.start({ root, ...KEYS });
    try {
      assert.deepEqual(s3.buckets(), { buckets: ['empty', 'photos'], count: 2 });
      const objects = s3.objects('photos');
      assert.equal(objects.bucket, 'photos');
      assert.deepEqual([objects.count, objects.total_bytes], [2, 15]);
      const x = objects.objects.find((o) => o.key === 'dir/sub/x');
      assert.deepEqual([x.size, x.etag], [5, crypto.createHash('md5').update('hello').digest('hex')]);
      assert.match(x.last_modified, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z$/);
      assert.deepEqual(s3.objects('missing'), { objects: [], bucket: 'missing', count: 0, total_bytes: 0 });
      assert.equal(s3.objects('../etc').error, 'no bucket');
      assert.throws(() => s3.objects(7), TypeError);

      const stats = s3.stats();
      assert.deepEqual(
        [stats.running, stats.port, stats.bind_addr, stats.storage_root, stats.total_buckets, stats.total_objects,
          stats.storage_used_bytes],
        [1, s3.port, '127.0.0.1', root, 2, 2, 15]);
      const before = stats.requests_count;
      await fetch(s3.url); // unsigned: refused, and still counted
      assert.equal(s3.stats().requests_count, before + 1);
    } finally {
      await s3.stop();
    }
    assert.equal(s3.stats().running, 0, 'reports describe the last server also once it stopped');
  });

  test('the version', () => {
    assert.equal(Server.version(), '1.2.3');
  });
});
