// Shared helpers of the Node scenarios: steps print "PASS step", "FAIL step: detail"
// or "SKIP step: reason" on stdout; everything else goes to stderr.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

export const env = process.env;
export const B = env.QS3_BUCKET;
export const AUTH = env.QS3_MODE === 'auth';
export const ODD_KEYS = ['odd/with space.txt', 'odd/plus+sign.txt', 'odd/percent%25literal.txt', 'odd/amp&and=eq.txt',
  'odd/ünïcødé-日本語.txt', 'odd/deep/nested/path/file.txt'];
export const LIST_KEYS = ['list/a/1', 'list/a/2', 'list/b/1', 'list/c', 'list/d', 'list/e'];
export const SMALL = readFileSync(env.QS3_SMALL);
export const MEDIUM = readFileSync(env.QS3_MEDIUM);
export const BIG = readFileSync(env.QS3_BIG);
// keys in the order S3 lists them: by their UTF-8 bytes
export const byBytes = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

export const sha = (buf) => createHash('sha256').update(buf).digest('hex');
export const md5 = (buf) => createHash('md5').update(buf).digest('hex');

export class Check extends Error {}
export function expect(what, got, want) {
  const g = JSON.stringify(got), w = JSON.stringify(want);
  if (g !== w) throw new Check(`${what}: got ${g}, expected ${w}`);
}

export async function step(name, fn) {
  try {
    const r = await fn();
    if (r && r.skip) console.log(`SKIP ${name}: ${r.skip}`);
    else console.log(`PASS ${name}`);
    return true;
  } catch (e) {
    console.error(`--- ${name}`, e);
    const status = e.$metadata?.httpStatusCode ?? e.statusCode ?? e.code;
    const msg = (e instanceof Check ? e.message : `${e.name}${status ? ` (${status})` : ''}: ${e.message}`);
    console.log(`FAIL ${name}: ${msg.replace(/\s+/g, ' ').slice(0, 700)}`);
    return false;
  }
}

export async function streamToBuffer(s) {
  const parts = [];
  for await (const c of s) parts.push(c);
  return Buffer.concat(parts);
}
