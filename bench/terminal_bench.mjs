// Terminals through the whole agent: the reference signaling server, the
// agent headless (/bin/sh in a pseudo-terminal) and Chromium as the phone on
// "qor-term-1", all on 127.0.0.1.
//   Output throughput: the shell runs `cat` of a file of printable lines;
//     the page counts the bytes on the channel until an end marker printed
//     after the cat. Reference, in the same run: the same file read straight
//     from a pseudo-terminal without the agent,
//     `script -qfec "cat FILE" /dev/null | wc -c`, timed from spawn to exit.
//     Both sides count the same bytes (the terminal turns each \n into \r\n).
//     Second reference: what a raw data channel between two Chromium peers
//     in the same page moves in 4096-byte text messages (the agent's pty
//     reads are at most 4096 bytes, each one message) with the agent's
//     256 KiB queue ceiling, over --raw-mib MiB.
//   Keystroke echo: one "input" message with one character, round trip to its
//     echo on the channel, with `cat` in a raw-mode terminal echoing each byte
//     (stty raw -echo, so the echo is cat's, not the line discipline's).
//     Reference: the same message echoed as one byte by a second Chromium
//     peer over a raw data channel in the same page, keystrokes interleaved.
//   node bench/terminal_bench.mjs [--mib 256] [--runs 1] [--raw-mib 64] [--keys 300]
// Needs build/vantrel, build/vantrel-signal and tests/e2e's node packages
// (npm ci there). Asserts nothing; prints figures.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startAgentSetup, now } from '../tests/e2e/lib/agent_harness.mjs';
import { tmpDir } from '../tests/e2e/lib/webrtc_harness.mjs';
import { BENCH_PAGE } from './bench_page.mjs';
import { arg, median, quantile, mbps, fmt, printTable, deadline } from './bench_stats.mjs';

const MIB = arg('--mib', 256);
const RUNS = arg('--runs', 1);
const RAW_MIB = arg('--raw-mib', 64);
const KEYS = arg('--keys', 300);
const WARMUP_KEYS = 20;
const TERM = 'qor-term-1';

// A file of MIB MiB: lines of 79 printable ASCII characters and a newline.
function writeTextFile(file) {
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < block.length; i++) block[i] = i % 80 === 79 ? 10 : 33 + ((i * 7) % 94);
  const fd = fs.openSync(file, 'w');
  for (let i = 0; i < MIB; i++) fs.writeSync(fd, block);
  fs.closeSync(fd);
}

// The same cat in a pseudo-terminal of util-linux `script`, no agent.
function rawPty(file) {
  return new Promise((resolve, reject) => {
    const t0 = now();
    const child = spawn('sh', ['-c', `script -qfec "cat '${file}'" /dev/null </dev/null | wc -c`], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('exit', () => resolve({ ms: now() - t0, bytes: Number(out.trim()) }));
  });
}

// Types cmd into the terminal and counts what comes back until mark shows
// up (the mark may straddle two messages). Keeps nothing but a short tail.
function typeAndCount(page, cmd, mark) {
  return page.evaluate(([label, cmd, mark]) => new Promise((resolve) => {
    const ch = P.chans[label];
    let bytes = 0, tail = '';
    const t0 = performance.now();
    ch.onmessage = (e) => {
      bytes += e.data.length;
      const seen = tail + e.data;
      if (seen.includes(mark)) { ch.onmessage = null; resolve({ ms: performance.now() - t0, bytes }); return; }
      tail = seen.slice(-mark.length);
    };
    ch.send(JSON.stringify({ type: 'input', payload: cmd }));
  }), [TERM, cmd, mark]);
}

const dir = tmpDir('vantrel-term-bench-');
const file = path.join(dir, 'lines.txt');
let setup;
try {
  writeTextFile(file);
  setup = await startAgentSetup();
  const { page } = setup;
  await setup.pair([TERM]);
  await page.waitForFunction((l) => P.first[l], TERM, { timeout: 20000, polling: 10 });
  await page.addScriptTag({ content: BENCH_PAGE });
  await page.evaluate(() => B.pair());

  // Output throughput, the two sides in alternating order. The marker is
  // printed from two pieces so that the echoed command line never holds it.
  const agentRuns = [], ptyRuns = [];
  const agentCat = () => deadline(typeAndCount(page, `cat '${file}'; printf '%s-%s\\n' VTBENCH DONE\r`, 'VTBENCH-DONE'), 600000, 'agent cat');
  const rawChannel = async () => {
    const bytes = RAW_MIB * 1024 * 1024;
    const ms = await deadline(page.evaluate((total) => B.rawMove(total, 4096, 262144, 'text'), bytes), 600000, 'raw channel');
    return { bytes, ms };
  };
  const rawRuns = [];
  for (let r = 0; r < RUNS; r++) {
    if (r % 2 === 0) { agentRuns.push(await agentCat()); ptyRuns.push(await rawPty(file)); rawRuns.push(await rawChannel()); }
    else { rawRuns.push(await rawChannel()); ptyRuns.push(await rawPty(file)); agentRuns.push(await agentCat()); }
  }

  // Keystroke echo: cat in raw mode; its readiness is announced the same way.
  await deadline(typeAndCount(page, `stty raw -echo; printf '%s-%s' ECHO READY; cat\r`, 'ECHO-READY'), 20000, 'raw cat');
  const echo = await deadline(page.evaluate(async ([label, n]) => {
    const ch = P.chans[label];
    const keys = 'abcdefghijklmnopqrstuvwxyz';
    const agent = [], raw = [];
    let mismatched = 0;
    for (let i = 0; i < n; i++) {
      const key = keys[i % keys.length];
      const msg = JSON.stringify({ type: 'input', payload: key });
      const t0 = performance.now();
      const got = await new Promise((r) => { ch.onmessage = (e) => r(e.data); ch.send(msg); });
      agent.push(performance.now() - t0);
      if (got !== key) mismatched++;
      raw.push(await B.rawEcho(msg, key));
    }
    return { agent, raw, mismatched };
  }, [TERM, KEYS + WARMUP_KEYS]), 300000, 'keystroke echo');
  const agentEcho = echo.agent.slice(WARMUP_KEYS), rawEcho = echo.raw.slice(WARMUP_KEYS);

  const rate = (runs) => median(runs.map((x) => mbps(x.bytes, x.ms)));
  const agentRate = rate(agentRuns), ptyRate = rate(ptyRuns), rawRate = rate(rawRuns);
  console.log(`terminal bench: cat of ${MIB} MiB (${agentRuns[0].bytes} bytes on the channel, ${ptyRuns[0].bytes} from script), median of ${RUNS}; ${KEYS} keystrokes after ${WARMUP_KEYS} of warm-up`);
  printTable([
    ['measure', 'agent -> page', 'reference', 'ratio'],
    ['output MB/s (reference: script in a pty)', fmt(agentRate), fmt(ptyRate), `${fmt(agentRate / ptyRate)}x`],
    ['output MB/s (reference: raw channel, 4096 B text)', fmt(agentRate), fmt(rawRate), `${fmt(agentRate / rawRate)}x`],
    ['echo round trip median ms (reference: raw channel)', fmt(median(agentEcho), 3), fmt(median(rawEcho), 3), `${fmt(median(agentEcho) / median(rawEcho))}x`],
    ['echo round trip p99 ms', fmt(quantile(agentEcho, 0.99), 3), fmt(quantile(rawEcho, 0.99), 3), `${fmt(quantile(agentEcho, 0.99) / quantile(rawEcho, 0.99))}x`],
  ]);
  console.log(`runs, agent MB/s: ${agentRuns.map((x) => fmt(mbps(x.bytes, x.ms))).join(' ')}; script MB/s: ${ptyRuns.map((x) => fmt(mbps(x.bytes, x.ms))).join(' ')}; raw channel MB/s: ${rawRuns.map((x) => fmt(mbps(x.bytes, x.ms))).join(' ')}`);
  if (echo.mismatched) console.log(`warning: ${echo.mismatched} echoes were not the key just typed`);
} finally {
  await setup?.page.evaluate(() => B.close()).catch(() => {});
  await setup?.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
