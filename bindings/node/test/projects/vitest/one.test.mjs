// Every test file reaches the one server of the run through QUORVANE_S3_URL.
import fs from 'node:fs';
import path from 'node:path';

const bucket = 'vitest-one';

test('the global setup server answers at QUORVANE_S3_URL', async () => {
  const url = process.env.QUORVANE_S3_URL;
  expect(url).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
  expect((await fetch(`${url}/${bucket}`, { method: 'PUT' })).status).toBe(200);
  expect((await fetch(`${url}/${bucket}/note.txt`, { method: 'PUT', body: 'one' })).status).toBe(200);
  const got = await fetch(`${url}/${bucket}/note.txt`);
  expect(await got.text()).toBe('one');
  const listing = await (await fetch(`${url}/${bucket}?list-type=2`)).text();
  expect(listing).toContain('<Key>note.txt</Key>');

  fs.writeFileSync(path.join(process.env.QS3_RECORD_DIR, 'one.json'),
    JSON.stringify({ pid: process.pid, url, root: process.env.QUORVANE_S3_ROOT }));
});
