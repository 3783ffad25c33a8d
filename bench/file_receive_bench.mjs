// Receiving files through the whole agent: the reference signaling server,
// the agent headless and Chromium as the phone sending on "qor-file", all on
// 127.0.0.1. The page asks for the size policy, then sends "file-begin", the
// bytes as binary messages of --chunk-kib KiB made in the page one at a time
// (never the whole file in memory), topped up whenever the channel's queue
// drains below half of 1 MiB, and "file-end"; the transfer is timed from
// "file-begin" to the agent's "file-saved". The saved file's size and SHA-256
// are checked against the bytes sent, then the file is deleted.
// Reference, in the same run: a raw data channel between two Chromium peers
// in the page moving the same bytes, made and paced the same way, timed from
// the first message to the last byte received.
// Memory: the agent's VmRSS from /proc/<pid>/status, sampled every 20 ms
// during the transfer, and its VmHWM (peak) after it; the peak is reset
// before each transfer (/proc/<pid>/clear_refs), so each size shows its own.
//   node bench/file_receive_bench.mjs [--mib 64,256] [--runs 1] [--chunk-kib 64]
// Needs build/vantrel, build/vantrel-signal and tests/e2e's node packages
// (npm ci there). Asserts nothing; prints figures.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { startAgentSetup } from '../tests/e2e/lib/agent_harness.mjs';
import { BENCH_PAGE, stampedMaker } from './bench_page.mjs';
import { arg, argList, median, mbps, fmt, printTable, deadline } from './bench_stats.mjs';

const SIZES = argList('--mib', [64, 256]);
const RUNS = arg('--runs', 1);
const CHUNK = arg('--chunk-kib', 64) * 1024;
const CEILING = 1 << 20;

// Kilobytes of a field of /proc/<pid>/status (VmRSS, VmHWM), or NaN.
function procStatus(pid, field) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) : NaN;
  } catch { return NaN; }
}

// Resets the process's peak RSS to its current RSS; false if refused.
function resetPeak(pid) {
  try { fs.writeFileSync(`/proc/${pid}/clear_refs`, '5'); return true; } catch { return false; }
}

function expectedHash(total) {
  const make = stampedMaker(CHUNK);
  const h = crypto.createHash('sha256');
  for (let k = 0, off = 0; off < total; k++, off += CHUNK) h.update(make(k, Math.min(CHUNK, total - off)));
  return h.digest('hex');
}

function fileHash(file) {
  return new Promise((resolve, reject) => {
    const h = crypto.createHash('sha256');
    fs.createReadStream(file).on('data', (d) => h.update(d)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
  });
}

// In the page: sends one file and resolves with the time to the agent's
// reply and the reply.
const sendFile = async ([id, total, chunk, ceiling]) => {
  const ch = P.chans['qor-file'];
  const reply = new Promise((resolve) => {
    ch.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.type === 'file-saved' || m.type === 'file-error') { ch.onmessage = null; resolve(m); }
    };
  });
  const t0 = performance.now();
  ch.send(JSON.stringify({ type: 'file-begin', id, name: `${id}.bin`, size: total }));
  await B.sendPaced(ch, total, chunk, ceiling, 'stamped');
  ch.send(JSON.stringify({ type: 'file-end', id }));
  const m = await reply;
  return { ms: performance.now() - t0, reply: m };
};

const setup = await startAgentSetup();
try {
  const { page } = setup;
  const pid = setup.agent.child.pid;
  await setup.pair(['qor-file']);
  await page.addScriptTag({ content: BENCH_PAGE });
  await page.evaluate(() => B.pair());
  const policy = await page.evaluate(() => new Promise((resolve) => {
    const ch = P.chans['qor-file'];
    ch.onmessage = (e) => { ch.onmessage = null; resolve(JSON.parse(e.data)); };
    ch.send(JSON.stringify({ type: 'file-policy' }));
  }));
  const peakResets = resetPeak(pid);

  const results = [];
  let nextId = 1;
  for (const mib of SIZES) {
    const total = mib * 1024 * 1024;
    const want = expectedHash(total);
    const res = { mib, agent: [], raw: [], rss: [] };
    const agentRun = async () => {
      resetPeak(pid);
      const base = procStatus(pid, 'VmRSS');
      let peak = base;
      const sampler = setInterval(() => { peak = Math.max(peak, procStatus(pid, 'VmRSS') || 0); }, 20);
      let r;
      try {
        r = await deadline(page.evaluate(sendFile, [`bench-${nextId++}`, total, CHUNK, CEILING]), 900000, `file of ${mib} MiB`);
      } finally { clearInterval(sampler); }
      res.rss.push({ base, peak, hwm: procStatus(pid, 'VmHWM') });
      if (r.reply.type !== 'file-saved') { console.log(`warning: ${mib} MiB: agent replied ${JSON.stringify(r.reply)}`); return; }
      const size = fs.statSync(r.reply.path).size;
      const hash = await fileHash(r.reply.path);
      if (size !== total || hash !== want) console.log(`warning: ${mib} MiB: saved ${size} bytes, sha256 ${hash === want ? 'matches' : 'differs'}`);
      else res.verified = (res.verified ?? 0) + 1;
      fs.rmSync(r.reply.path);
      res.agent.push(mbps(total, r.ms));
    };
    const rawRun = async () => {
      const ms = await deadline(page.evaluate(([t, c, l]) => B.rawMove(t, c, l, 'stamped'), [total, CHUNK, CEILING]), 900000, 'raw channel');
      res.raw.push(mbps(total, ms));
    };
    for (let r = 0; r < RUNS; r++) {
      if (r % 2 === 0) { await agentRun(); await rawRun(); } else { await rawRun(); await agentRun(); }
    }
    results.push(res);
  }

  const mb = (kb) => fmt(kb / 1024 + 0, 1);
  console.log(`file receive bench: ${CHUNK / 1024} KiB binary messages, 1 MiB queue ceiling, median of ${RUNS}; policy reply ${JSON.stringify(policy)}`);
  printTable([
    ['file', 'agent MB/s', 'raw channel MB/s', 'ratio', 'saved+verified'],
    ...results.map((r) => [`${r.mib} MiB`, fmt(median(r.agent)), fmt(median(r.raw)), `${fmt(median(r.agent) / median(r.raw))}x`, `${r.verified ?? 0} of ${RUNS}`]),
  ]);
  console.log(`agent memory during the transfer (MiB; peak ${peakResets ? 'reset before each transfer' : 'NOT reset: clear_refs refused, VmHWM is the peak since start'})`);
  printTable([
    ['file', 'VmRSS before', 'VmRSS peak (sampled)', 'VmHWM after', 'VmHWM - before'],
    ...results.flatMap((r) => r.rss.map((m) => [`${r.mib} MiB`, mb(m.base), mb(m.peak), mb(m.hwm), mb(m.hwm - m.base)])),
  ]);
} finally {
  await setup.page.evaluate(() => B.close()).catch(() => {});
  await setup.close();
}
