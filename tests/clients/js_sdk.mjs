// The AWS SDK for JavaScript v3 (@aws-sdk/client-s3, @aws-sdk/lib-storage) with its
// current defaults: checksum headers on uploads, aws-chunked stream bodies; and with
// CRC-64/NVME (@aws-sdk/crc64-nvme) as the checksum, as the current aws cli chooses.
import { createReadStream } from 'node:fs';
import {
  S3Client, CreateBucketCommand, HeadBucketCommand, PutObjectCommand, GetObjectCommand, HeadObjectCommand,
  ListObjectsCommand, ListObjectsV2Command, paginateListObjectsV2, CopyObjectCommand, DeleteObjectCommand,
  DeleteObjectsCommand, CreateMultipartUploadCommand, UploadPartCommand, ListMultipartUploadsCommand,
  ListPartsCommand, AbortMultipartUploadCommand, DeleteBucketCommand,
} from '@aws-sdk/client-s3';
import { Upload } from '@aws-sdk/lib-storage';
import { Crc64Nvme } from '@aws-sdk/crc64-nvme';
import { env, B, AUTH, ODD_KEYS, LIST_KEYS, SMALL, MEDIUM, BIG, sha, md5, expect, step, Check, byBytes } from './common.mjs';

const s3 = new S3Client({
  endpoint: env.QS3_ENDPOINT, region: 'us-east-1', forcePathStyle: true, maxAttempts: 1,
  credentials: { accessKeyId: env.QS3_ACCESS_KEY || 'x', secretAccessKey: env.QS3_SECRET_KEY || 'x' },
  ...(AUTH ? {} : { signer: { sign: async (request) => request } }),
});
const send = (cmd) => s3.send(cmd);
const body = async (key, extra = {}) => {
  const r = await send(new GetObjectCommand({ Bucket: B, Key: key, ...extra }));
  return { r, bytes: Buffer.from(await r.Body.transformToByteArray()) };
};
const statusOf = async (p) => { try { await p; return 200; } catch (e) { return e.$metadata?.httpStatusCode; } };

await step('make-bucket', async () => {
  await send(new CreateBucketCommand({ Bucket: B }));
  await send(new HeadBucketCommand({ Bucket: B }));
});
await step('put-small', async () => {
  await send(new PutObjectCommand({ Bucket: B, Key: 'small.bin', Body: SMALL, ContentType: 'text/x-small',
    Metadata: { color: 'blue' } }));
});
await step('put-big', async () => {
  // lib-storage reads the stream in 5 MiB parts and uploads them as a multipart upload
  await new Upload({ client: s3, params: { Bucket: B, Key: 'big.bin', Body: createReadStream(env.QS3_BIG) } }).done();
});
await step('put-stream', async () => {
  // a stream of unknown length goes out as an aws-chunked body with a checksum trailer
  await send(new PutObjectCommand({ Bucket: B, Key: 'stream.bin', Body: createReadStream(env.QS3_MEDIUM) }));
});
await step('get-small', async () => expect('sha256', sha((await body('small.bin')).bytes), sha(SMALL)));
await step('get-big', async () => expect('sha256', sha((await body('big.bin')).bytes), sha(BIG)));
await step('get-stream', async () => expect('sha256', sha((await body('stream.bin')).bytes), sha(MEDIUM)));
await step('get-range', async () => {
  const { r, bytes } = await body('big.bin', { Range: 'bytes=5242000-5243999' });
  expect('Content-Range', r.ContentRange, `bytes 5242000-5243999/${BIG.length}`);
  expect('range bytes', sha(bytes), sha(BIG.subarray(5242000, 5244000)));
});
await step('head', async () => {
  const h = await send(new HeadObjectCommand({ Bucket: B, Key: 'small.bin' }));
  expect('head', [h.ContentLength, h.ETag, h.ContentType, h.Metadata],
    [SMALL.length, `"${md5(SMALL)}"`, 'text/x-small', { color: 'blue' }]);
});
await step('put-list-fixture', async () => {
  await Promise.all(LIST_KEYS.map((k) => send(new PutObjectCommand({ Bucket: B, Key: k, Body: 'x' }))));
});
await step('list-pages', async () => {
  let keys = [], prefixes = [], pages = 0;
  for await (const p of paginateListObjectsV2({ client: s3, pageSize: 2 }, { Bucket: B, Prefix: 'list/', Delimiter: '/' })) {
    pages++;
    keys.push(...(p.Contents ?? []).map((c) => c.Key));
    prefixes.push(...(p.CommonPrefixes ?? []).map((c) => c.Prefix));
  }
  expect('v2', [keys, prefixes, pages], [['list/c', 'list/d', 'list/e'], ['list/a/', 'list/b/'], 3]);
  keys = []; prefixes = []; pages = 0;
  let marker;
  for (;;) {
    const p = await send(new ListObjectsCommand({ Bucket: B, Prefix: 'list/', Delimiter: '/', MaxKeys: 2, Marker: marker }));
    pages++;
    keys.push(...(p.Contents ?? []).map((c) => c.Key));
    prefixes.push(...(p.CommonPrefixes ?? []).map((c) => c.Prefix));
    if (!p.IsTruncated) break;
    if (!p.NextMarker) throw new Check('truncated V1 page with a delimiter but no NextMarker');
    marker = p.NextMarker;
    if (pages > 10) throw new Check('V1 listing does not end');
  }
  expect('v1', [keys, prefixes, pages], [['list/c', 'list/d', 'list/e'], ['list/a/', 'list/b/'], 3]);
});
await step('bad-checksum-refused', async () => {
  // a CRC32 header of other bytes: the upload is refused and the old object stays
  await send(new PutObjectCommand({ Bucket: B, Key: 'digest.bin', Body: 'original' }));
  const got = await send(new PutObjectCommand({ Bucket: B, Key: 'digest.bin', Body: Buffer.from('replacement'),
    ChecksumCRC32: 'AAAAAA==' })).then(() => [200], (e) => [e.$metadata?.httpStatusCode, e.name]);
  expect('wrong x-amz-checksum-crc32', got, [400, 'BadDigest']);
  expect('object after the refused upload', (await body('digest.bin')).bytes.toString(), 'original');
});
const crc64nvme = async (bytes) => {
  const h = new Crc64Nvme();
  h.update(bytes);
  return Buffer.from(await h.digest()).toString('base64');
};
await step('crc64nvme-put', async () => {
  // the header x-amz-checksum-crc64nvme, as the current aws cli sends by default
  const r = await send(new PutObjectCommand({ Bucket: B, Key: 'crc64/small.bin', Body: SMALL, ChecksumAlgorithm: 'CRC64NVME' }));
  expect('ETag', r.ETag, `"${md5(SMALL)}"`);
  expect('sha256', sha((await body('crc64/small.bin')).bytes), sha(SMALL));
});
await step('crc64nvme-multipart', async () => {
  // every part carries its CRC-64/NVME
  await new Upload({ client: s3, params: { Bucket: B, Key: 'crc64/big.bin', Body: createReadStream(env.QS3_BIG),
    ChecksumAlgorithm: 'CRC64NVME' } }).done();
  expect('sha256', sha((await body('crc64/big.bin')).bytes), sha(BIG));
});
await step('crc64nvme-stream', async () => {
  // a stream of unknown length: aws-chunked with the x-amz-checksum-crc64nvme trailer
  await send(new PutObjectCommand({ Bucket: B, Key: 'crc64/stream.bin', Body: createReadStream(env.QS3_MEDIUM),
    ChecksumAlgorithm: 'CRC64NVME' }));
  expect('sha256', sha((await body('crc64/stream.bin')).bytes), sha(MEDIUM));
});
await step('crc64nvme-mismatch-refused', async () => {
  // the CRC-64/NVME of other bytes: refused, and the old object stays
  await send(new PutObjectCommand({ Bucket: B, Key: 'crc64/digest.bin', Body: 'original' }));
  const got = await send(new PutObjectCommand({ Bucket: B, Key: 'crc64/digest.bin', Body: Buffer.from('replacement'),
    ChecksumCRC64NVME: await crc64nvme(Buffer.from('other bytes')) }))
    .then(() => [200], (e) => [e.$metadata?.httpStatusCode, e.name, e.message]);
  expect('wrong x-amz-checksum-crc64nvme', got,
    [400, 'BadDigest', 'The CRC64NVME you specified did not match the calculated checksum.']);
  expect('object after the refused upload', (await body('crc64/digest.bin')).bytes.toString(), 'original');
});
await step('copy', async () => {
  const r = await send(new CopyObjectCommand({ Bucket: B, Key: 'copy/small.bin', CopySource: `${B}/small.bin` }));
  expect('copy ETag', r.CopyObjectResult?.ETag, `"${md5(SMALL)}"`);
  expect('sha256', sha((await body('copy/small.bin')).bytes), sha(SMALL));
});
await step('delete-one', async () => {
  await send(new DeleteObjectCommand({ Bucket: B, Key: 'small.bin' }));
  expect('head after delete', await statusOf(send(new HeadObjectCommand({ Bucket: B, Key: 'small.bin' }))), 404);
});
await step('delete-batch', async () => {
  const r = await send(new DeleteObjectsCommand({ Bucket: B,
    Delete: { Objects: ['list/c', 'list/d', 'list/a/1', 'list/x'].map((Key) => ({ Key })) } }));
  expect('deleted', (r.Deleted ?? []).map((d) => d.Key).sort(), ['list/a/1', 'list/c', 'list/d', 'list/x']);
  const left = await send(new ListObjectsV2Command({ Bucket: B, Prefix: 'list/' }));
  expect('left', (left.Contents ?? []).map((c) => c.Key), ['list/a/2', 'list/b/1', 'list/e']);
});
await step('odd-keys', async () => {
  for (const k of ODD_KEYS) await send(new PutObjectCommand({ Bucket: B, Key: k, Body: k }));
  const l = await send(new ListObjectsV2Command({ Bucket: B, Prefix: 'odd/' }));
  expect('listed', (l.Contents ?? []).map((c) => c.Key), [...ODD_KEYS].sort(byBytes));
  for (const k of ODD_KEYS) expect(k, (await body(k)).bytes.toString(), k);
});
const upload = {};
await step('list-multipart', async () => {
  const Key = 'mpu/pending one';
  upload.id = (await send(new CreateMultipartUploadCommand({ Bucket: B, Key }))).UploadId;
  await send(new UploadPartCommand({ Bucket: B, Key, UploadId: upload.id, PartNumber: 1, Body: Buffer.from('part one') }));
  const u = await send(new ListMultipartUploadsCommand({ Bucket: B }));
  expect('uploads', (u.Uploads ?? []).map((x) => [x.Key, x.UploadId]), [[Key, upload.id]]);
  const p = await send(new ListPartsCommand({ Bucket: B, Key, UploadId: upload.id }));
  expect('parts', (p.Parts ?? []).map((x) => [x.PartNumber, x.Size]), [[1, 8]]);
});
await step('abort-multipart', async () => {
  if (!upload.id) throw new Check('no upload was opened');
  await send(new AbortMultipartUploadCommand({ Bucket: B, Key: 'mpu/pending one', UploadId: upload.id }));
  expect('uploads after abort', (await send(new ListMultipartUploadsCommand({ Bucket: B }))).Uploads ?? [], []);
});
await step('folder-object', async () => {
  // the zero-byte object whose key ends in "/" that GUI clients make as a "folder"
  await send(new PutObjectCommand({ Bucket: B, Key: 'f/', Body: '' }));
  const h = await send(new HeadObjectCommand({ Bucket: B, Key: 'f/' }));
  expect('head', [h.ContentLength, h.ETag], [0, '"d41d8cd98f00b204e9800998ecf8427e"']);
  const l = await send(new ListObjectsV2Command({ Bucket: B, Prefix: 'f/', Delimiter: '/' }));
  expect('listed', [(l.Contents ?? []).map((c) => c.Key), l.CommonPrefixes ?? [], l.KeyCount], [['f/'], [], 1]);
  const top = await send(new ListObjectsV2Command({ Bucket: B, Delimiter: '/' }));
  expect('f/ as a common prefix', (top.CommonPrefixes ?? []).some((p) => p.Prefix === 'f/'), true);
  await send(new DeleteObjectCommand({ Bucket: B, Key: 'f/' }));
  expect('head after delete', await statusOf(send(new HeadObjectCommand({ Bucket: B, Key: 'f/' }))), 404);
});
await step('remove-bucket', async () => {
  const l = await send(new ListObjectsV2Command({ Bucket: B }));
  const keys = (l.Contents ?? []).map((c) => ({ Key: c.Key }));
  if (keys.length) await send(new DeleteObjectsCommand({ Bucket: B, Delete: { Objects: keys } }));
  await send(new DeleteBucketCommand({ Bucket: B }));
  expect('head after delete', await statusOf(send(new HeadBucketCommand({ Bucket: B }))), 404);
});
console.log('DONE');
