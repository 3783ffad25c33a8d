// Pairing through the whole agent: the reference signaling server, the agent
// headless and Chromium as the phone, on 127.0.0.1. Each pairing is a new
// session: after one is measured the page sends "end-session" over its
// WebSocket, the agent rotates to a new room and PIN (read from its pairing
// box on stdout), and the page pairs again from a fresh WebSocket and peer
// connection. The page waits for "joined" before it offers, as the phone does.
// Per pairing:
//   offer -> answer: from the page sending "sdp-offer" to "sdp-answer"
//     arriving (two hops through the server, the agent's answer, and any
//     part of the relay-credential wait the offer is held back for);
//   joined -> first terminal byte: from the page's "joined" (the agent gets
//     "peer-joined" at the same moment) to the first message on
//     "qor-term-1": relay-credential request and wait, rebuild of the
//     agent's peer connection, the phone's offer, ICE, DTLS, SCTP, the
//     channel's opening, the terminal's creation and the shell's prompt;
//   relay-credential wait: from the agent's "New peer joined. Requesting
//     relay credentials over signaling..." to its "Rebuilding WebRTC with N
//     ICE server(s)." (times of arrival of the two log lines here; the
//     server answers "get-turn" at once, so this is its round trip, the
//     agent gives up after 2.5 s).
// Reference, in the same run: two Chromium peers in the page connecting
// directly (no server, no agent): offer applied -> answer made, and channel
// creation -> first message from the answering side.
//   node bench/pairing_bench.mjs [--pairings 20]
// Needs build/vantrel, build/vantrel-signal and tests/e2e's node packages
// (npm ci there). Asserts nothing; prints figures.
import { startAgentSetup } from '../tests/e2e/lib/agent_harness.mjs';
import { arg, median, quantile, fmt, printTable } from './bench_stats.mjs';

const PAIRINGS = arg('--pairings', 20);
const TERM = 'qor-term-1';

// Two peers in the page; resolves with the reference's two durations.
const rawConnect = () => new Promise(async (resolve) => {
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
  const t = {};
  b.ondatachannel = (e) => { e.channel.onopen = () => e.channel.send('x'); if (e.channel.readyState === 'open') e.channel.send('x'); };
  t.start = performance.now();
  const ca = a.createDataChannel('raw');
  ca.onmessage = () => {
    t.first = performance.now();
    a.close(); b.close();
    resolve({ offerToAnswer: t.answer - t.offer, toFirst: t.first - t.start });
  };
  await a.setLocalDescription(await a.createOffer());
  t.offer = performance.now();
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  t.answer = performance.now();
  await a.setRemoteDescription(b.localDescription);
});

const setup = await startAgentSetup();
try {
  const { page, agentOut } = setup;
  const rows = [];
  for (let i = 0; i < PAIRINGS; i++) {
    const fromLine = agentOut.lines.stderr.length;
    const t = await setup.pair([TERM]);
    await page.waitForFunction((l) => P.first[l], TERM, { timeout: 20000, polling: 5 });
    const first = await page.evaluate((l) => P.first[l], TERM);
    const lines = agentOut.lines.stderr.slice(fromLine);
    const at = (re) => lines.find((l) => re.test(l.text))?.t;
    const asked = at(/New peer joined\. Requesting relay credentials over signaling\.\.\./);
    const rebuilt = at(/Rebuilding WebRTC with \d+ ICE server\(s\)\./);
    rows.push({
      offerToAnswer: t.answer - t.offerSent,
      joinedToFirst: first - t.joined,
      joinedToOffer: t.offerSent - t.joined,
      turnWait: rebuilt - asked,
      held: lines.some((l) => /Offer arrived before relay creds; buffering until ready\./.test(l.text)),
      timedOut: lines.some((l) => /Relay credentials timed out/.test(l.text)),
      raw: await page.evaluate(rawConnect),
    });
    await setup.rotate();
  }

  const col = (f) => rows.map(f);
  const line = (name, agent, raw) => [name, fmt(median(agent)), fmt(quantile(agent, 0.9)), fmt(Math.min(...agent)), fmt(Math.max(...agent)),
    raw ? fmt(median(raw)) : '-', raw ? `${fmt(median(agent) / median(raw))}x` : '-'];
  console.log(`pairing bench: ${PAIRINGS} pairings, each in a new session rotated with "end-session"; milliseconds`);
  printTable([
    ['step', 'median', 'p90', 'min', 'max', 'reference', 'ratio'],
    line('offer -> answer (ref: answer made in the page)', col((r) => r.offerToAnswer), col((r) => r.raw.offerToAnswer)),
    line('joined -> first terminal byte (ref: to first msg)', col((r) => r.joinedToFirst), col((r) => r.raw.toFirst)),
    line('  of which joined -> offer sent (the page)', col((r) => r.joinedToOffer)),
    line('  of which relay-credential wait (agent log)', col((r) => r.turnWait)),
  ]);
  console.log(`offers held back for relay credentials: ${rows.filter((r) => r.held).length} of ${PAIRINGS}; credential waits that timed out: ${rows.filter((r) => r.timedOut).length}`);
} finally {
  await setup.close();
}
