// The port proxy through the whole agent: the reference signaling server,
// the agent headless with a local HTTP server's port in -allow-ports, and
// Chromium as the phone opening streams on "qor-proxy", all on 127.0.0.1.
//   Download: one GET of --mib MiB through the proxy, timed on the page from
//     the open frame to the agent's close frame (the server closes after the
//     response: Connection: close). References, in the same run: (a) a raw
//     data channel between two Chromium peers in the page moving the same
//     bytes in 16389-byte messages (the size of the agent's data frames)
//     under a 1 MiB queue ceiling (the agent's); (b) Node fetching the same
//     URL over loopback TCP, without WebRTC; (c) the same raw channel between
//     two Chromium browsers in separate processes (cross_browser.mjs), as
//     the phone and the agent are.
//   Parallel: --streams streams of --stream-mib MiB opened at once; aggregate
//     throughput (all bytes over first open to last close) and fairness,
//     each stream's throughput over the mean of all.
//   node bench/proxy_bench.mjs [--mib 32] [--runs 3] [--streams 8] [--stream-mib 4]
// Needs build/vantrel, build/vantrel-signal and tests/e2e's node packages
// (npm ci there). Asserts nothing; prints figures.
import http from 'node:http';
import { startAgentSetup, now } from '../tests/e2e/lib/agent_harness.mjs';
import { BENCH_PAGE } from './bench_page.mjs';
import { startCrossReference, crossMove } from './cross_browser.mjs';
import { arg, median, mbps, fmt, printTable, deadline } from './bench_stats.mjs';

const MIB = arg('--mib', 32);
const RUNS = arg('--runs', 3);
const STREAMS = arg('--streams', 8);
const STREAM_MIB = arg('--stream-mib', 4);
const TOTAL = MIB * 1024 * 1024;
const STREAM_TOTAL = STREAM_MIB * 1024 * 1024;

// GET /bytes/N answers N bytes.
const body = Buffer.alloc(Math.max(TOTAL, STREAM_TOTAL));
for (let i = 0; i < body.length; i++) body[i] = (i * 13 + 5) & 255;
const server = http.createServer((req, res) => {
  const n = Number(req.url.match(/^\/bytes\/(\d+)$/)?.[1] ?? -1);
  if (!(n >= 0 && n <= body.length)) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': n });
  res.end(body.subarray(0, n));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const port = server.address().port;

// Bytes of the response (headers included) over loopback TCP, without WebRTC.
function loopback(n) {
  return new Promise((resolve, reject) => {
    const t0 = now();
    let bytes = 0;
    http.get({ host: '127.0.0.1', port, path: `/bytes/${n}`, headers: { connection: 'close' } }, (res) => {
      res.on('data', (d) => { bytes += d.length; });
      res.on('end', () => resolve({ ms: now() - t0, bytes }));
    }).on('error', reject);
  });
}

// Opens one stream per id, each a GET of n bytes, and resolves with each
// stream's bytes received and times of open and close (page milliseconds).
const proxyFetch = ([ids, port, n]) => new Promise((resolve) => {
  const ch = P.chans['qor-proxy'];
  const streams = new Map(ids.map((id) => [id, { id, bytes: 0 }]));
  let open = ids.length;
  ch.onmessage = (e) => {
    const v = new DataView(e.data);
    const s = streams.get(v.getUint32(1));
    if (!s) return;
    const type = v.getUint8(0);
    if (type === 2) s.bytes += e.data.byteLength - 5;
    if (type === 3 && !s.end) { s.end = performance.now(); if (--open === 0) { ch.onmessage = null; resolve([...streams.values()]); } }
  };
  const enc = new TextEncoder();
  for (const id of ids) {
    streams.get(id).start = performance.now();
    ch.send(P.proxyOpen(id, port, `127.0.0.1:${port}`));
    ch.send(P.frame(2, id, enc.encode(`GET /bytes/${n} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`)));
  }
});

const setup = await startAgentSetup({ allowPorts: [port] });
let other;
try {
  const { page } = setup;
  await setup.pair(['qor-proxy']);
  await page.addScriptTag({ content: BENCH_PAGE });
  await page.evaluate(() => B.pair());
  const ref = await startCrossReference(page, false);
  other = ref.other;
  const { otherPage } = ref;
  let nextId = 1;
  const ids = (k) => Array.from({ length: k }, () => nextId++);

  const proxied = async () => {
    const [s] = await deadline(page.evaluate(proxyFetch, [ids(1), port, TOTAL]), 600000, 'proxied download');
    return { ms: s.end - s.start, bytes: s.bytes };
  };
  const rawChannel = async () => ({ ms: await deadline(page.evaluate((t) => B.rawMove(t, 16389, 1 << 20), TOTAL), 600000, 'raw channel'), bytes: TOTAL });
  const crossChannel = async () => ({ ms: await deadline(crossMove(otherPage, page, TOTAL, 16389, 1 << 20), 600000, 'raw channel between browsers'), bytes: TOTAL });
  const runners = { proxy: proxied, raw: rawChannel, tcp: () => loopback(TOTAL), cross: crossChannel };
  const single = { proxy: [], raw: [], tcp: [], cross: [] };
  const parallel = [];
  for (let r = 0; r < RUNS; r++) {
    // Alternate the order so that neither side always runs first.
    const order = r % 2 === 0 ? ['proxy', 'raw', 'tcp', 'cross'] : ['cross', 'tcp', 'raw', 'proxy'];
    for (const what of order) single[what].push(await runners[what]());
    const streams = await deadline(page.evaluate(proxyFetch, [ids(STREAMS), port, STREAM_TOTAL]), 600000, 'parallel streams');
    const start = Math.min(...streams.map((s) => s.start)), end = Math.max(...streams.map((s) => s.end));
    const rates = streams.map((s) => mbps(s.bytes, s.end - s.start));
    const mean = rates.reduce((a, b) => a + b, 0) / rates.length;
    parallel.push({
      aggregate: mbps(streams.reduce((a, s) => a + s.bytes, 0), end - start),
      min: Math.min(...rates) / mean, max: Math.max(...rates) / mean,
      short: streams.filter((s) => s.bytes < STREAM_TOTAL).length,
    });
  }

  const rate = (runs) => median(runs.map((x) => mbps(x.bytes, x.ms)));
  const proxy = rate(single.proxy), raw = rate(single.raw), tcp = rate(single.tcp), cross = rate(single.cross);
  console.log(`proxy bench: GET of ${MIB} MiB through "qor-proxy", median of ${RUNS}; then ${STREAMS} parallel streams of ${STREAM_MIB} MiB`);
  printTable([
    ['download', 'MB/s', 'proxy / this'],
    ['through the agent\'s proxy', fmt(proxy), '-'],
    ['(a) raw channel, two Chromium peers', fmt(raw), `${fmt(proxy / raw)}x`],
    ['(b) loopback TCP, Node', fmt(tcp), `${fmt(proxy / tcp)}x`],
    ['(c) raw channel, two Chromium browsers', fmt(cross), `${fmt(proxy / cross)}x`],
  ]);
  console.log(`runs, proxy MB/s: ${single.proxy.map((x) => fmt(mbps(x.bytes, x.ms))).join(' ')}; raw: ${single.raw.map((x) => fmt(mbps(x.bytes, x.ms))).join(' ')}; tcp: ${single.tcp.map((x) => fmt(mbps(x.bytes, x.ms))).join(' ')}; two browsers: ${single.cross.map((x) => fmt(mbps(x.bytes, x.ms))).join(' ')}`);
  printTable([
    ['parallel run', 'aggregate MB/s', 'vs single proxy', 'min/mean', 'max/mean'],
    ...parallel.map((p, i) => [`${i + 1}`, fmt(p.aggregate), `${fmt(p.aggregate / proxy)}x`, fmt(p.min), fmt(p.max)]),
  ]);
  const short = parallel.reduce((a, p) => a + p.short, 0);
  if (short) console.log(`warning: ${short} parallel streams ended short of ${STREAM_TOTAL} bytes`);
  if (single.proxy.some((x) => x.bytes < TOTAL)) console.log(`warning: a proxied download ended short of ${TOTAL} bytes`);
} finally {
  await setup.page.evaluate(() => B.close()).catch(() => {});
  await setup.close();
  await other?.close();
  server.close();
}
