// Each test file of a jest worker finds that worker's own server.
const fs = require('fs');
const path = require('path');
const { Server } = require('quorvane-s3');

const bucket = 'jest-one';

test('the preset server of this worker answers at QUORVANE_S3_URL', async () => {
  const url = process.env.QUORVANE_S3_URL;
  expect(url).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
  const here = Server.current();
  expect(here && here.url).toBe(url);

  expect((await fetch(`${url}/${bucket}`, { method: 'PUT' })).status).toBe(200);
  expect((await fetch(`${url}/${bucket}/note.txt`, { method: 'PUT', body: 'one' })).status).toBe(200);
  const got = await fetch(`${url}/${bucket}/note.txt`);
  expect(await got.text()).toBe('one');
  expect(here.objects(bucket).count).toBe(1);

  fs.writeFileSync(path.join(process.env.QS3_RECORD_DIR, 'one.json'),
    JSON.stringify({ pid: process.pid, url, root: process.env.QUORVANE_S3_ROOT }));
});
