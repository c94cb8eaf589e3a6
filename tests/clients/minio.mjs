// minio-js (minio from npm) against the server.
import { createReadStream } from 'node:fs';
import { Readable } from 'node:stream';
import * as Minio from 'minio';
import { env, B, AUTH, ODD_KEYS, LIST_KEYS, SMALL, MEDIUM, BIG, sha, md5, expect, step, Check, streamToBuffer, byBytes }
  from './common.mjs';

const url = new URL(env.QS3_ENDPOINT);
const mc = new Minio.Client({
  endPoint: url.hostname, port: Number(url.port), useSSL: false, pathStyle: true, region: 'us-east-1',
  ...(AUTH ? { accessKey: env.QS3_ACCESS_KEY, secretKey: env.QS3_SECRET_KEY } : {}),
});
const get = async (key) => streamToBuffer(await mc.getObject(B, key));
const collect = (s) => new Promise((resolve, reject) => {
  const out = [];
  s.on('data', (x) => out.push(x)).on('end', () => resolve(out)).on('error', reject);
});
const statusOf = async (p) => { try { await p; return 200; } catch (e) { return e.code; } };

await step('make-bucket', async () => {
  await mc.makeBucket(B, 'us-east-1');
  expect('bucketExists', await mc.bucketExists(B), true);
});
await step('put-small', async () => {
  await mc.putObject(B, 'small.bin', SMALL, SMALL.length, { 'Content-Type': 'text/x-small', 'X-Amz-Meta-Color': 'blue' });
});
await step('put-big', async () => { await mc.fPutObject(B, 'big.bin', env.QS3_BIG); });
await step('put-stream', async () => {
  // a stream without a size is cut into parts by the client
  await mc.putObject(B, 'stream.bin', Readable.from(createReadStream(env.QS3_MEDIUM)));
});
await step('get-small', async () => expect('sha256', sha(await get('small.bin')), sha(SMALL)));
await step('get-big', async () => expect('sha256', sha(await get('big.bin')), sha(BIG)));
await step('get-stream', async () => expect('sha256', sha(await get('stream.bin')), sha(MEDIUM)));
await step('get-range', async () => {
  const got = await streamToBuffer(await mc.getPartialObject(B, 'big.bin', 5242000, 2000));
  expect('range bytes', sha(got), sha(BIG.subarray(5242000, 5244000)));
});
await step('head', async () => {
  const st = await mc.statObject(B, 'small.bin');
  expect('stat', [st.size, st.etag, st.metaData['content-type'], st.metaData.color],
    [SMALL.length, md5(SMALL), 'text/x-small', 'blue']);
});
await step('put-list-fixture', async () => {
  for (const k of LIST_KEYS) await mc.putObject(B, k, Buffer.from('x'));
});
await step('list-pages', async () => {
  const keys = [], prefixes = [];
  let token = '', pages = 0;
  for (;;) {
    const r = await mc.listObjectsV2Query(B, 'list/', token, '/', 2, '');
    pages++;
    for (const o of r.objects) o.prefix ? prefixes.push(o.prefix) : keys.push(o.name);
    if (!r.isTruncated) break;
    token = r.nextContinuationToken;
    if (pages > 10) throw new Check('listing does not end');
  }
  expect('v2', [keys, prefixes, pages], [['list/c', 'list/d', 'list/e'], ['list/a/', 'list/b/'], 3]);
  const all = await collect(mc.listObjects(B, 'list/', false));
  expect('v1', all.map((o) => o.name ?? o.prefix).sort(), ['list/a/', 'list/b/', 'list/c', 'list/d', 'list/e']);
});
await step('copy', async () => {
  const r = await mc.copyObject(B, 'copy/small.bin', `/${B}/small.bin`, new Minio.CopyConditions());
  expect('copy ETag', r.etag, md5(SMALL));
  expect('sha256', sha(await get('copy/small.bin')), sha(SMALL));
});
await step('delete-one', async () => {
  await mc.removeObject(B, 'small.bin');
  expect('stat after delete', await statusOf(mc.statObject(B, 'small.bin')), 'NotFound');
});
await step('delete-batch', async () => {
  const r = await mc.removeObjects(B, ['list/c', 'list/d', 'list/a/1', 'list/x']);
  expect('errors', r.flat().filter((x) => x.Code || x.code), []);
  const left = await collect(mc.listObjectsV2(B, 'list/', true));
  expect('left', left.map((o) => o.name), ['list/a/2', 'list/b/1', 'list/e']);
});
await step('odd-keys', async () => {
  for (const k of ODD_KEYS) await mc.putObject(B, k, Buffer.from(k));
  const listed = await collect(mc.listObjectsV2(B, 'odd/', true));
  expect('listed', listed.map((o) => o.name), [...ODD_KEYS].sort(byBytes));
  for (const k of ODD_KEYS) expect(k, (await get(k)).toString(), k);
});
await step('list-v1-pages-encoded', async () => {
  // version-1 pages of one and of two keys, marker = nextMarker as minio-js's own listObjects
  // does it: NextMarker goes back as it came, undecoded
  for (const MaxKeys of [1, 2]) {
    const names = [];
    let marker = '', pages = 0;
    for (;;) {
      const r = await mc.listObjectsQuery(B, 'odd/', marker, { Delimiter: '', MaxKeys });
      for (const o of r.objects) names.push(o.name);
      if (!r.isTruncated) break;
      marker = r.nextMarker;
      if (++pages > 2 * ODD_KEYS.length) throw new Check(`paging by ${MaxKeys} does not end: ${JSON.stringify(names)}`);
    }
    expect(`pages of ${MaxKeys}`, names, [...ODD_KEYS].sort(byBytes));
  }
  // with a delimiter, NextMarker (a key or a common prefix) goes back as it came as well
  const items = [];
  let marker = '', pages = 0;
  for (;;) {
    const r = await mc.listObjectsQuery(B, 'odd/', marker, { Delimiter: '/', MaxKeys: 1 });
    for (const o of r.objects) items.push(o.name ?? o.prefix);
    if (!r.isTruncated) break;
    marker = r.nextMarker;
    if (++pages > 2 * ODD_KEYS.length) throw new Check(`paging with a delimiter does not end: ${JSON.stringify(items)}`);
  }
  const rolled = [...ODD_KEYS.filter((k) => !k.startsWith('odd/deep/')), 'odd/deep/'].sort(byBytes);
  expect('pages with a delimiter', items, rolled);
});
const upload = {};
await step('list-multipart', async () => {
  const key = 'mpu/pending one';
  upload.id = await mc.initiateNewMultipartUpload(B, key, {});
  await mc.uploadPart({ bucketName: B, objectName: key, uploadID: upload.id, partNumber: 1, headers: {} },
    Buffer.from('part one'));
  const ups = await collect(mc.listIncompleteUploads(B, '', true));
  expect('uploads', ups.map((u) => [u.key, u.uploadId]), [[key, upload.id]]);
});
await step('abort-multipart', async () => {
  if (!upload.id) throw new Check('no upload was opened');
  await mc.removeIncompleteUpload(B, 'mpu/pending one');
  expect('uploads after abort', await collect(mc.listIncompleteUploads(B, '', true)), []);
});
await step('remove-bucket', async () => {
  // the keys this scenario wrote, by name: a listing may hand some of them back altered
  const known = ['big.bin', 'stream.bin', 'copy/small.bin', 'list/a/2', 'list/b/1', 'list/e', ...ODD_KEYS];
  const listed = (await collect(mc.listObjectsV2(B, '', true))).map((o) => o.name);
  await mc.removeObjects(B, [...new Set([...known, ...listed])]);
  await mc.removeBucket(B);
  expect('bucketExists after remove', await mc.bucketExists(B), false);
});
console.log('DONE');
