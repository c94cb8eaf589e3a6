// The console's page: fills itself from the console's JSON documents and keeps them fresh.
// Text goes into the page through textContent only, so no key or name is ever read as markup.
'use strict';

const HISTORY_MS = 5 * 60 * 1000;
const TABLE_POLL_MS = 5000;
const $ = (id) => document.getElementById(id);

function formatCount(n) {
  return n === null || n === undefined ? '—' : Number(n).toLocaleString('en-US');
}

function formatBytes(n) {
  if (n === null || n === undefined) return '—';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let v = Number(n), u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return u === 0 ? v + ' B' : v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0) + ' ' + units[u];
}

function formatRate(perSecond, bytes) {
  if (bytes) return formatBytes(Math.round(perSecond)) + '/s';
  return (perSecond < 10 ? perSecond.toFixed(1) : Math.round(perSecond).toLocaleString('en-US')) + '/s';
}

function cell(text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function clock() { return new Date().toLocaleTimeString('en-GB'); }

function showProblem(text) {
  const p = $('problem');
  p.textContent = text || '';
  p.hidden = !text;
}

// The document at url; a refusal throws with the console's plain answer as its message.
async function getJSON(url) {
  const r = await fetch(url, { cache: 'no-store', credentials: 'same-origin' });
  if (!r.ok) throw new Error((await r.text()).trim() || 'HTTP ' + r.status);
  return r.json();
}

// ---- The chart: polylines over the readings of the last minute or more (five at most),
// scaled to the largest value shown.

// The span the charts show: every reading the server keeps, at least a minute.
function chartSpan(rates) {
  const oldest = rates.length ? -rates[0].from : 0;
  return Math.min(HISTORY_MS, Math.max(60000, Math.ceil(oldest / 60000) * 60000));
}

function niceCeiling(v) {
  if (v <= 0) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 5, 10]) if (v <= m * p) return m * p;
  return 10 * p;
}

function drawChart(svg, scale, rates, series, bytes, span) {
  const W = 300, H = 90, NS = 'http://www.w3.org/2000/svg';
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  let top = 0;
  for (const r of rates) for (const s of series) top = Math.max(top, r[s]);
  top = niceCeiling(top);
  for (const f of [0.25, 0.5, 0.75]) {
    const g = document.createElementNS(NS, 'line');
    g.setAttribute('class', 'grid');
    g.setAttribute('x1', 0); g.setAttribute('x2', W);
    g.setAttribute('y1', H * f); g.setAttribute('y2', H * f);
    svg.appendChild(g);
  }
  // Each rate is the average between two readings: a step from one reading's time to the next.
  const x = (t) => (W * (1 + Math.max(t, -span) / span)).toFixed(1);
  for (const s of series) {
    const points = [];
    for (const r of rates) {
      if (r.to < -span) continue;
      const y = (H - 2 - (H - 4) * (r[s] / top)).toFixed(1);
      points.push(x(r.from) + ',' + y, x(r.to) + ',' + y);
    }
    const line = document.createElementNS(NS, 'polyline');
    line.setAttribute('class', 'line ' + s);
    line.setAttribute('points', points.join(' '));
    svg.appendChild(line);
  }
  scale.textContent = 'top: ' + formatRate(top, bytes);
}

// ---- Statistics and configuration

let statsTimer = null;

function fillStats(d) {
  const t = d.totals, c = d.config;
  $('stat-requests').textContent = formatCount(t.requests);
  $('stat-served').textContent = formatBytes(t.bytes_served);
  $('stat-uploaded').textContent = formatBytes(t.bytes_uploaded);
  $('stat-buckets').textContent = formatCount(t.buckets);
  $('stat-objects').textContent = formatCount(t.objects);
  $('stat-used').textContent = formatBytes(t.storage_used_bytes);
  const last = d.rates.length ? d.rates[d.rates.length - 1] : { requests: 0, served: 0, uploaded: 0 };
  $('rate-requests').textContent = formatRate(last.requests, false);
  $('rate-bytes').textContent = formatRate(last.served + last.uploaded, true);
  const span = chartSpan(d.rates);
  drawChart($('chart-requests'), $('scale-requests'), d.rates, ['requests'], false, span);
  drawChart($('chart-bytes'), $('scale-bytes'), d.rates, ['served', 'uploaded'], true, span);
  for (const e of document.querySelectorAll('.span')) e.textContent = span / 60000 + ' min ago';
  $('stats-interval').textContent = 'Read every ' + (d.interval_ms / 1000) + ' s; the last reading took ' +
    d.report_ms + ' ms. Objects and storage are counted up to 256 objects a bucket.';

  $('endpoint').textContent = c.endpoint;
  $('auth').textContent = c.authentication ? 'authentication on' : 'authentication off';
  $('cfg-root').textContent = c.storage_root;
  $('cfg-bind').textContent = c.bind_addr;
  $('cfg-port').textContent = String(c.port);
  $('cfg-auth').textContent = c.authentication ? 'on (clients sign with the key pair the server was given)' : 'off';
  $('cfg-running').textContent = c.running ? 'running' : 'stopped';
  $('cfg-version').textContent = c.version;
  $('client-aws').textContent = d.clients.aws;
  $('client-boto3').textContent = d.clients.boto3;
  $('updated').textContent = 'updated ' + clock();
}

async function pollStats() {
  let next = 2000;
  try {
    const d = await getJSON('/api/stats');
    fillStats(d);
    showProblem('');
    next = d.interval_ms;
  } catch (e) {
    showProblem('The console cannot read the statistics: ' + e.message);
  }
  statsTimer = setTimeout(pollStats, next);
}

// ---- The bucket table

function fillBuckets(d) {
  const body = $('buckets').tBodies[0];
  body.replaceChildren();
  let capped = false;
  for (const b of d.buckets) {
    const tr = document.createElement('tr');
    tr.dataset.bucket = b.name;
    const name = document.createElement('td');
    const a = document.createElement('a');
    a.href = '/bucket/' + encodeURIComponent(b.name);
    a.textContent = b.name;
    name.appendChild(a);
    tr.appendChild(name);
    tr.appendChild(cell(formatCount(b.objects) + (b.capped ? '+' : ''), 'num objects'));
    tr.appendChild(cell(formatBytes(b.bytes) + (b.capped ? '+' : ''), 'num bytes'));
    tr.title = b.objects === null ? 'not a bucket the report can read' : b.bytes + ' bytes';
    body.appendChild(tr);
    capped = capped || b.capped;
  }
  $('buckets-empty').hidden = d.buckets.length > 0;
  $('buckets-capped').hidden = !capped;
  $('buckets-updated').textContent = 'read ' + clock();
}

async function loadBuckets(force) {
  try {
    fillBuckets(await getJSON('/api/buckets' + (force ? '?refresh=1' : '')));
  } catch (e) {
    showProblem('The console cannot read the buckets: ' + e.message);
  }
}

// ---- One bucket's objects

function fillObjects(d) {
  const table = $('objects');
  table.classList.toggle('no-content-type', !d.content_types);
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const o of d.objects) {
    const tr = document.createElement('tr');
    tr.dataset.key = o.key;
    tr.appendChild(cell(o.key, 'key'));
    tr.appendChild(cell(formatCount(o.size), 'num size'));
    tr.appendChild(cell(o.etag, 'etag'));
    tr.appendChild(cell(o.last_modified, 'modified'));
    tr.appendChild(cell(o.content_type || '', 'content-type'));
    body.appendChild(tr);
  }
  $('objects-empty').hidden = d.objects.length > 0;
  $('objects-note').hidden = !d.capped;
  $('ls-line').textContent = d.ls_line || '';
  $('objects-summary').textContent = d.capped
    ? 'The first ' + formatCount(d.count) + ' objects, ' + formatBytes(d.bytes) + '.'
    : formatCount(d.count) + (d.count === 1 ? ' object, ' : ' objects, ') + formatBytes(d.bytes) + '.';
  $('objects-updated').textContent = 'read ' + clock();
}

async function loadObjects(name, force) {
  try {
    fillObjects(await getJSON('/api/bucket/' + encodeURIComponent(name) + (force ? '?refresh=1' : '')));
  } catch (e) {
    showProblem('The console cannot read this bucket: ' + e.message);
  }
}

// ---- Copy buttons

async function copyText(button) {
  const source = $(button.dataset.copy);
  const text = source.textContent;
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    // Outside a secure context the clipboard API is missing: copy the selection instead.
    const range = document.createRange();
    range.selectNodeContents(source);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    document.execCommand('copy');
  }
  const label = button.textContent;
  button.textContent = 'Copied';
  setTimeout(() => { button.textContent = label; }, 1200);
}

// ---- The page

function start() {
  for (const b of document.querySelectorAll('button[data-copy]')) b.addEventListener('click', () => copyText(b));
  const path = location.pathname;
  if (path.startsWith('/bucket/')) {
    const name = decodeURIComponent(path.slice('/bucket/'.length));
    document.title = name + ' · quorvane-s3 console';
    $('bucket-name').textContent = name;
    $('bucket').hidden = false;
    $('refresh-objects').addEventListener('click', () => loadObjects(name, true));
    loadObjects(name, true);
    setInterval(() => loadObjects(name, false), TABLE_POLL_MS);
  } else {
    $('overview').hidden = false;
    $('refresh-buckets').addEventListener('click', () => loadBuckets(true));
    loadBuckets(true);
    setInterval(() => loadBuckets(false), TABLE_POLL_MS);
  }
  pollStats();
}

document.addEventListener('DOMContentLoaded', start);
