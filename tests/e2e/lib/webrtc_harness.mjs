// Shared fixture of the WebRTC end-to-end suites: starts our test peer
// (build/webrtc_test_peer, JSON lines on stdin/stdout), Debian's Chromium
// through playwright-core on a page served from 127.0.0.1, and wires the two
// together so the page offers and our transport answers. Waits are on events
// with deadlines, never on fixed sleeps.
import { spawn } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const buildDir = process.env.VANTREL_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../../build');

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
];

// Our answering side, one process holding any number of connections:
// build/webrtc_test_peer (the transport alone) unless opts.binary names
// another peer speaking the same protocol (build/manager_test_peer);
// opts.env adds environment variables.
export function startPeer(opts = {}) {
  const child = spawn(path.join(buildDir, opts.binary ?? 'webrtc_test_peer'), [], {
    stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...(opts.env ?? {}) },
  });
  const events = [];
  const waiters = [];
  const log = [];
  // VANTREL_PEER_LOG names a file that keeps the peer's whole log (for
  // sanitizer reports and debugging).
  const logFile = process.env.VANTREL_PEER_LOG;
  child.stderr.on('data', (d) => {
    log.push(d.toString()); if (log.length > 400) log.shift();
    if (logFile) fs.appendFileSync(logFile, d);
  });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let ev;
    try { ev = JSON.parse(line); } catch { return; }
    events.push(ev);
    for (const w of [...waiters]) {
      if (w.pred(ev)) { waiters.splice(waiters.indexOf(w), 1); clearTimeout(w.timer); w.resolve(ev); }
    }
    for (const fn of peer.listeners) fn(ev);
  });
  let exited = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });
  const peer = {
    child, events, listeners: [], log,
    get exited() { return exited; },
    send(cmd) { child.stdin.write(JSON.stringify(cmd) + '\n'); },
    // Resolves with the first event (already seen or future) matching pred.
    waitFor(pred, ms = 10000, what = 'event') {
      const seen = events.find(pred);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = { pred, resolve };
        w.timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          reject(new Error(`timed out after ${ms} ms waiting for ${what}; stderr tail:\n${log.join('').slice(-3000)}`));
        }, ms);
        waiters.push(w);
      });
    },
    // Like waitFor but only for events after now.
    next(pred, ms = 10000, what = 'event') {
      const from = events.length;
      return peer.waitFor((ev) => events.indexOf(ev) >= from && pred(ev), ms, what);
    },
    // The process's threads, descriptors, memory and CPU seconds (and, for
    // the transport's peer, SCTP's counters), as of now.
    stats(ms = 5000) {
      peer.send({ cmd: 'stats' });
      return peer.next((e) => e.ev === 'stats', ms, 'stats');
    },
    async stop() {
      if (exited) return;
      child.stdin.end();
      await new Promise((r) => { const t = setTimeout(() => { child.kill('SIGKILL'); r(); }, 5000); child.on('exit', () => { clearTimeout(t); r(); }); });
    },
  };
  return peer;
}

const PAGE = '<!doctype html><meta charset="utf-8"><title>vantrel webrtc test</title><body>test</body>';

// In-page helpers: window.T holds connections by id.
const PAGE_SCRIPT = `
window.T = {
  pcs: {}, chans: {}, received: {}, closed: {}, states: {},
  async prime() {
    // One getUserMedia call makes Chromium gather 127.0.0.1 host candidates.
    const s = await navigator.mediaDevices.getUserMedia({ audio: true });
    s.getTracks().forEach((t) => t.stop());
  },
  async create(id, opts) {
    const pc = new RTCPeerConnection({ iceServers: opts.iceServers || [] });
    T.pcs[id] = pc; T.states[id] = [];
    pc.onconnectionstatechange = () => T.states[id].push(pc.connectionState);
    pc.onicecandidate = (e) => window.toPeer({ cmd: 'candidate', id,
      candidate: e.candidate ? e.candidate.candidate : '',
      sdpMid: e.candidate ? e.candidate.sdpMid : null,
      sdpMLineIndex: e.candidate ? e.candidate.sdpMLineIndex : null });
    for (const c of opts.channels || []) T.open(id, c.label, c.init || {}, c.key);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    return pc.localDescription.sdp;
  },
  // key: the name after "id/" (the label unless two channels share one).
  open(id, label, init, key) {
    const ch = T.pcs[id].createDataChannel(label, init);
    ch.binaryType = 'arraybuffer';
    key = id + '/' + (key ?? label);
    T.chans[key] = ch; T.received[key] = []; T.closed[key] = false;
    ch.onmessage = (e) => T.received[key].push(typeof e.data === 'string'
      ? { binary: false, data: e.data }
      : { binary: true, bytes: new Uint8Array(e.data) });
    ch.onclose = () => { T.closed[key] = true; };
    return key;
  },
  async answer(id, sdp) { await T.pcs[id].setRemoteDescription({ type: 'answer', sdp }); },
  async candidate(id, c) { await T.pcs[id].addIceCandidate(c); },
  waitOpen(key, ms) {
    const ch = T.chans[key];
    if (ch.readyState === 'open') return Promise.resolve(true);
    return new Promise((res, rej) => {
      const t = setTimeout(() => rej(new Error('channel ' + key + ' did not open')), ms);
      ch.addEventListener('open', () => { clearTimeout(t); res(true); });
    });
  },
  pattern(n) { const a = new Uint8Array(n); for (let i = 0; i < n; i++) a[i] = i % 251; return a; },
  fnv(bytes) { let h = 0x811c9dc5; for (const b of bytes) { h ^= b; h = Math.imul(h, 16777619) >>> 0; } return h.toString(16).padStart(8, '0'); },
};
`;

// Chromium as a browser server, so that a test can kill its process.
export async function startBrowser() {
  const server = http.createServer((req, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end(PAGE); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const browserServer = await chromium.launchServer({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true });
  const browser = await chromium.connect(browserServer.wsEndpoint());
  return {
    browser, server, browserServer,
    kill() { browserServer.process().kill('SIGKILL'); },
    async newPage(peer) {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.exposeFunction('toPeer', (cmd) => peer.send(cmd));
      await page.goto(`http://127.0.0.1:${server.address().port}/`);
      await page.addScriptTag({ content: PAGE_SCRIPT });
      await page.evaluate(() => T.prime());
      // Local candidates of our peer go to the page as they are gathered.
      peer.listeners.push((ev) => {
        if (ev.ev === 'candidate' && page.__ids?.has(ev.id)) {
          page.evaluate(([id, c]) => T.candidate(id, c), [ev.id, { candidate: ev.candidate, sdpMid: ev.sdpMid, sdpMLineIndex: ev.sdpMLineIndex }]).catch(() => {});
        }
      });
      page.__ids = new Set();
      return page;
    },
    async close() {
      await browser.close().catch(() => {});
      await browserServer.close().catch(() => {});
      server.close();
    },
  };
}

// A suite's usual start: our peer, ready, and one Chromium page wired to it.
export async function startPeerAndPage(opts = {}) {
  const peer = startPeer(opts);
  await peer.waitFor((e) => e.ev === 'ready', 10000, 'peer ready');
  const browser = await startBrowser();
  const page = await browser.newPage(peer);
  return { peer, browser, page };
}

let nextId = 1;
// Creates a connection on both sides and exchanges offer and answer.
// opts: channels [{label, init}], profile, policy, iceServers (ours),
// pageIceServers, mutateOffer (sdp => sdp), existing (the connection id was
// already created on our side: only the offer is made). Resolves with
// { id, answer }.
// A channel's key (default: its label) names it in the page's T.chans.
export async function offerAndAnswer(peer, page, opts = {}) {
  const id = opts.id ?? `pc${nextId++}`;
  page.__ids.add(id);
  if (!opts.existing) {
    peer.send({ cmd: 'new', id, profile: opts.profile ?? 'guest', policy: opts.policy ?? 'all', iceServers: opts.iceServers ?? [] });
    await peer.waitFor((e) => e.id === id && (e.ev === 'created' || e.ev === 'error'), 5000, 'created');
  }
  let sdp = await page.evaluate(([id, o]) => T.create(id, o), [id, { channels: opts.channels ?? [], iceServers: opts.pageIceServers ?? [] }]);
  if (opts.mutateOffer) sdp = opts.mutateOffer(sdp);
  peer.send({ cmd: 'offer', id, sdp });
  const reply = await peer.waitFor((e) => e.id === id && (e.ev === 'answer' || (e.ev === 'error' && e.op === 'offer')), 5000, 'answer');
  if (reply.ev === 'error') return { id, error: reply.message };
  await page.evaluate(([id, sdp]) => T.answer(id, sdp), [id, reply.sdp]);
  return { id, answer: reply.sdp };
}

// opts.peerOpens(label): whether our peer reports "open" for that channel
// (default: every channel).
export async function connect(peer, page, opts = {}) {
  const r = await offerAndAnswer(peer, page, opts);
  if (r.error) throw new Error(`offer refused: ${r.error}`);
  await peer.waitFor((e) => e.id === r.id && e.ev === 'state' && ['connected', 'failed', 'closed'].includes(e.state), 15000, 'connected');
  const st = peer.events.filter((e) => e.id === r.id && e.ev === 'state').map((e) => e.state);
  if (!st.includes('connected')) throw new Error(`did not connect: ${st.join(',')}`);
  for (const c of opts.channels ?? []) {
    await page.evaluate(([k]) => T.waitOpen(k, 10000), [`${r.id}/${c.key ?? c.label}`]);
    if (opts.peerOpens && !opts.peerOpens(c.label)) continue;
    await peer.waitFor((e) => e.id === r.id && e.ev === 'open' && e.label === c.label, 10000, `open ${c.label}`);
  }
  return r.id;
}

// Waits in the page until fn(T) is truthy.
export async function pageWait(page, fnSrc, arg, ms = 10000) {
  return page.waitForFunction(fnSrc, arg, { timeout: ms, polling: 20 });
}

export function tmpDir(prefix) { return fs.mkdtempSync(path.join(os.tmpdir(), prefix)); }
