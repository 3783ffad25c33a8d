// Cost of the manager's send layer against the transport's raw send of the
// same bytes to Chromium, measured in the same run on one connection:
//   terminal: SendToTerminal of one 64 MiB payload (8192-byte text messages,
//             256 KiB ceiling) vs SendText of the same 8192-byte chunks;
//   proxy:    SendProxy of 64 MiB in 16389-byte frames (1 MiB ceiling) vs
//             SendBinary of the same frames.
// The raw reference paces itself against the same ceiling on the channel's
// buffered-amount-low event, as a plain transport user would. Throughput is
// taken on the page, from the first message to the last. Prints ratios
// (manager / raw); asserts nothing.
//   node bench/manager_bench.mjs [--mib 64] [--runs 3]
// Needs build/manager_test_peer and tests/e2e's node packages (npm ci there).
import { startPeer, startBrowser, connect } from '../tests/e2e/lib/webrtc_harness.mjs';

const arg = (name, def) => { const i = process.argv.indexOf(name); return i > 0 ? Number(process.argv[i + 1]) : def; };
const MIB = arg('--mib', 64);
const RUNS = arg('--runs', 3);
const TOTAL = MIB * 1024 * 1024;
const FRAME = 16389;
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

const peer = startPeer({ binary: 'manager_test_peer', env: { VANTREL_STUN_URL: '' } });
await peer.waitFor((e) => e.ev === 'ready');
const browser = await startBrowser();
const page = await browser.newPage(peer);
await page.evaluate(() => {
  window.B = {
    // Resolves with the time from the first message to the one that
    // completes total bytes.
    countTo(k, total) {
      const ch = T.chans[k];
      let got = 0, first = 0;
      return new Promise((res) => {
        ch.onmessage = (e) => {
          if (!got) first = performance.now();
          got += e.data.byteLength ?? e.data.length;
          if (got >= total) { ch.onmessage = null; res({ ms: performance.now() - first, got }); }
        };
      });
    },
  };
});

const id = await connect(peer, page, {
  profile: 'owner', channels: [{ label: 'qor-term-bench' }, { label: 'qor-proxy' }],
  peerOpens: (l) => l.startsWith('qor-term-'),
});
let tag = 0;
const cpu = async () => (await peer.stats()).cpu;

async function run(cmd, key) {
  const t = ++tag;
  const c0 = await cpu();
  // The counter is in place before the peer starts: a message that came
  // first would find no handler, and the count would never complete.
  await page.evaluate(([k, total]) => { B.done = B.countTo(k, total); }, [`${id}/${key}`, TOTAL]);
  peer.send({ ...cmd, id, patternSize: TOTAL, tag: t });
  const res = await peer.waitFor((e) => e.ev === 'result' && e.tag === t, 300000, cmd.cmd);
  if (!res.ok) throw new Error(`${cmd.cmd}: ${res.message}`);
  const { ms, got } = await page.evaluate(() => B.done);
  if (got !== TOTAL) console.log(`warning: page counted ${got} of ${TOTAL} bytes`);
  return { mibps: MIB / (ms / 1000), cpu: (await cpu()) - c0 };
}

const modes = {
  terminalManager: [{ cmd: 'sendTerminal', term: 'bench' }, 'qor-term-bench'],
  terminalRaw: [{ cmd: 'rawTerminal', term: 'bench', frameSize: 8192, ceiling: 256 * 1024 }, 'qor-term-bench'],
  proxyManager: [{ cmd: 'sendProxy', frameSize: FRAME }, 'qor-proxy'],
  proxyRaw: [{ cmd: 'rawProxy', frameSize: FRAME, ceiling: 1024 * 1024 }, 'qor-proxy'],
};
const r = Object.fromEntries(Object.keys(modes).map((m) => [m, { mibps: [], cpu: [] }]));
for (let i = 0; i < RUNS; i++) {
  // Alternate which side goes first, so warm-up favours neither.
  const order = i % 2 ? ['terminalRaw', 'terminalManager', 'proxyRaw', 'proxyManager'] : Object.keys(modes);
  for (const m of order) {
    const x = await run(...modes[m]);
    r[m].mibps.push(x.mibps);
    r[m].cpu.push(x.cpu);
  }
}

const f = (x) => x.toFixed(2);
console.log(`manager send bench: ${MIB} MiB to Chromium, median of ${RUNS} runs (page-side throughput, agent CPU seconds per run)`);
for (const [what, mgr, raw] of [['SendToTerminal (8192-byte text)', 'terminalManager', 'terminalRaw'], ['SendProxy (16389-byte frames)', 'proxyManager', 'proxyRaw']]) {
  const a = median(r[mgr].mibps), b = median(r[raw].mibps);
  console.log(`${what}: manager ${f(a)} MiB/s (cpu ${f(median(r[mgr].cpu))} s); raw transport ${f(b)} MiB/s (cpu ${f(median(r[raw].cpu))} s); ratio ${f(a / b)}x`);
  console.log(`  runs: manager ${r[mgr].mibps.map(f).join(', ')}; raw ${r[raw].mibps.map(f).join(', ')}`);
}
peer.send({ cmd: 'close', id });
await browser.close();
await peer.stop();
