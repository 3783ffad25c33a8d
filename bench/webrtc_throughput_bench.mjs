// Throughput, CPU and latency of our data-channel transport against Chromium,
// printed as ratios to two Chromium peers measured in the same run: the pair
// in one page, and (unless --no-cross) two browsers in separate processes.
//   node bench/webrtc_throughput_bench.mjs [--mib 64] [--runs 3] [--no-cross]
// Needs build/webrtc_test_peer and tests/e2e's node packages (npm ci there).
// Asserts nothing; prints figures.
import { startPeerAndPage, connect } from '../tests/e2e/lib/webrtc_harness.mjs';
import { BENCH_PAGE } from './bench_page.mjs';
import { startCrossReference, crossMove } from './cross_browser.mjs';
import { arg, median, fmt, treeCpuSeconds, findDescendant } from './bench_stats.mjs';
import { buildDir } from '../tests/e2e/lib/agent_harness.mjs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';

const MIB = arg('--mib', 64);
const RUNS = arg('--runs', 3);
const TOTAL = MIB * 1024 * 1024;
const MSG = 16389;
const CEILING = 1024 * 1024;
const CROSS = !process.argv.includes('--no-cross');

const { peer, browser, page } = await startPeerAndPage();

// In-page helpers (paced sending, counting, the Chromium pair) shared with
// the whole-agent benches.
await page.addScriptTag({ content: BENCH_PAGE });
await page.evaluate(() => B.pair());
// The whole browser's CPU time is counted around each pair transfer: the
// cost of a Chromium peer, both of whose ends are in this one browser.
const browserPid = browser.browserServer.process().pid;
// Chromium's network service, whose one thread reads and writes every UDP
// socket of the browser: its CPU time during a transfer, against the
// transfer's wall time, shows whether it is the bottleneck.
const netPid = findDescendant(browserPid, 'network.mojom.NetworkService');
const netCpu = () => (netPid ? treeCpuSeconds(netPid) : NaN);
const pairCpu = [];
const pairNet = [];
const pairRun = async (dir) => {
  const c0 = treeCpuSeconds(browserPid);
  const n0 = netCpu();
  const ms = await page.evaluate(async ([dir, total, size, ceiling]) => {
    const [from, to] = dir === 'ab' ? [B.raw.ca, B.raw.cb] : [B.raw.cb, B.raw.ca];
    const t0 = performance.now();
    const done = B.countTo(to, total);
    await B.sendPaced(from, total, size, ceiling);
    return (await done) - t0;
  }, [dir, TOTAL, MSG, CEILING]);
  pairCpu.push(treeCpuSeconds(browserPid) - c0);
  if (dir === 'ab') pairNet.push({ cpu: netCpu() - n0, ms });
  return ms;
};
const id = await connect(peer, page, { channels: [{ label: 'sink' }, { label: 'down' }, { label: 'echo' }] });
const stats = () => peer.stats();
const cpu = async () => (await stats()).cpu;

// The second browser, for the cross-process reference.
const { other, otherPage } = CROSS ? await startCrossReference(page, true) : {};

const r = { downNet: [], up: [], down: [], pairAB: [], pairBA: [], crossAB: [], crossBA: [], cpuUp: [], cpuDown: [], rtx: [], t3: [], probes: [] };
for (let run = 0; run < RUNS; run++) {
  // Agent -> Chromium.
  const s0 = await stats();
  let c0 = s0.cpu;
  const downKey = `${id}/down`;
  const n0 = netCpu();
  const t0 = Date.now();
  // The counter is in place before the peer starts: a message that came
  // first would find no handler, and the count would never complete.
  await page.evaluate(([k, total]) => { B.done = B.countTo(T.chans[k], total); }, [downKey, TOTAL]);
  peer.send({ cmd: 'bulk', id, label: 'down', total: TOTAL, size: MSG, ceiling: CEILING });
  await page.evaluate(() => B.done);
  r.down.push(Date.now() - t0);
  r.downNet.push({ cpu: netCpu() - n0, ms: r.down.at(-1) });
  const s1 = await stats();
  r.cpuDown.push(s1.cpu - c0);
  // Lost packets show as retransmitted chunks; time-outs stall the sender
  // for a whole retransmission time-out each.
  r.rtx.push((s1.sctpRetransmitted - s0.sctpRetransmitted) / Math.max(1, s1.sctpDataSent - s0.sctpDataSent));
  r.t3.push(s1.sctpT3Timeouts - s0.sctpT3Timeouts);
  r.probes.push(s1.sctpWindowProbes - s0.sctpWindowProbes);

  // Chromium -> agent.
  c0 = await cpu();
  const t1 = Date.now();
  // Listening before the page sends: the peer may report before the page's
  // call returns.
  const sunkEvent = peer.next((e) => e.ev === 'sunk' && e.id === id, 120000);
  await page.evaluate(([k, total, size, ceiling]) => B.sendPaced(T.chans[k], total, size, ceiling).then(() => T.chans[k].send('END')), [`${id}/sink`, TOTAL, MSG, CEILING]);
  const sunk = await sunkEvent;
  r.up.push(Date.now() - t1);
  r.cpuUp.push((await cpu()) - c0);
  if (sunk.bytes !== TOTAL) console.log(`warning: agent counted ${sunk.bytes} of ${TOTAL} bytes`);

  // The Chromium pair, both directions.
  r.pairAB.push(await pairRun('ab'));
  r.pairBA.push(await pairRun('ba'));
  // Chromium to a second Chromium, both directions.
  if (otherPage) {
    r.crossAB.push(await crossMove(page, otherPage, TOTAL, MSG, CEILING));
    r.crossBA.push(await crossMove(otherPage, page, TOTAL, MSG, CEILING));
  }
}

// Latency: 1000 small text messages, one at a time, half the round trip.
const echoKey = `${id}/echo`;
const ours = await page.evaluate(async ([k, n]) => {
  const ch = T.chans[k]; const rtts = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    await new Promise((r) => { ch.onmessage = () => r(); ch.send('p' + i); });
    rtts.push(performance.now() - t0);
  }
  return rtts;
}, [echoKey, 1000]);
const theirs = await page.evaluate(async (n) => {
  const rtts = [];
  for (let i = 0; i < n; i++) rtts.push(await B.rawEcho('p' + i, 'p' + i));
  return rtts;
}, 1000);

const mibps = (ms) => MIB / (ms / 1000);
const down = mibps(median(r.down)), up = mibps(median(r.up));
const pairDown = mibps(median(r.pairAB)), pairUp = mibps(median(r.pairBA));
const per100 = (secs) => secs / (TOTAL / 1e8);
console.log(`webrtc transport bench: ${MIB} MiB in ${MSG}-byte binary messages, ${CEILING / 1048576} MiB buffered ceiling, median of ${RUNS}`);
const crossDown = CROSS && mibps(median(r.crossAB)), crossUp = CROSS && mibps(median(r.crossBA));
const crossText = (ours, ref) => (CROSS ? `; chromium to chromium in two processes: ${fmt(ref)} MiB/s; ratio ${fmt(ours / ref)}x` : '');
console.log(`agent -> chromium: ${fmt(down)} MiB/s; chromium pair: ${fmt(pairDown)} MiB/s; ratio ${fmt(down / pairDown)}x${crossText(down, crossDown)}`);
console.log(`agent -> chromium losses: ${(median(r.rtx) * 100).toFixed(2)}% of data chunks retransmitted, ${median(r.t3)} retransmission time-outs (${median(r.probes)} of them window probes)`);
console.log(`chromium -> agent: ${fmt(up)} MiB/s; chromium pair: ${fmt(pairUp)} MiB/s; ratio ${fmt(up / pairUp)}x${crossText(up, crossUp)}`);
const chromiumEnd = per100(median(pairCpu)) / 2;
console.log(`agent CPU per 100 MB: sending ${fmt(per100(median(r.cpuDown)))} s, receiving ${fmt(per100(median(r.cpuUp)))} s; one end of the chromium pair (whole browser, half of the pair's): ${fmt(chromiumEnd)} s`);
// Of the median run: CPU per 100 MB moved, and the share of the transfer's
// wall time that the thread was busy.
const netText = (runs) => {
  const m = runs.toSorted((a, b) => a.ms - b.ms)[Math.floor(runs.length / 2)];
  return `${fmt(per100(m.cpu))} s per 100 MB, busy ${fmt((100 * m.cpu) / (m.ms / 1000), 0)}% of the transfer`;
};
console.log(`chromium network service: receiving from the agent ${netText(r.downNet)}; the pair, both ends, ${netText(pairNet)}`);
// The floor: bare UDP of the same datagrams at the rates just measured, with
// no DTLS, SCTP or ICE above it (bench/udp_floor_bench.cpp).
const floor = (rate) => JSON.parse(execFileSync(path.join(buildDir, 'bench', 'udp_floor_bench'), ['--mib', String(MIB), '--rate', String(rate)]).toString());
const floorRuns = (rate, side) => median(Array.from({ length: RUNS }, () => floor(rate)[side]));
const floorSend = floorRuns(down, 'send_cpu_per_100mb'), floorReceive = floorRuns(up, 'receive_cpu_per_100mb');
console.log(`bare UDP floor per 100 MB at the same rates: sending ${fmt(floorSend)} s, receiving ${fmt(floorReceive)} s; agent / floor: sending ${fmt(per100(median(r.cpuDown)) / floorSend)}x, receiving ${fmt(per100(median(r.cpuUp)) / floorReceive)}x`);
const half = (a, q) => [...a].sort((x, y) => x - y)[Math.floor(a.length * q)] / 2;
console.log(`one-way latency (half round trip) of 1000 text messages: ours median ${half(ours, 0.5).toFixed(3)} ms p99 ${half(ours, 0.99).toFixed(3)} ms; chromium pair median ${half(theirs, 0.5).toFixed(3)} ms p99 ${half(theirs, 0.99).toFixed(3)} ms`);
peer.send({ cmd: 'close', id });
await browser.close();
await other?.close();
await peer.stop();
