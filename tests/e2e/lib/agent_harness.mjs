// Shared fixture of the whole-agent suites and benches: the reference
// signaling server, the agent headless with a home folder of its own, and
// Chromium playing the phone on a page served from 127.0.0.1. The page's
// phone (window.P) joins the agent's room with the PIN from the pairing box,
// offers, and uses the channels the way the phone does.
//
// Extra server arguments, agent arguments and agent environment pass straight
// through, and the phone's RTCPeerConnection configuration is an option, so
// the same fixture starts a forced-relay setup (a TURN server on the server's
// command line or in the agent's environment, iceTransportPolicy 'relay' on
// the page).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, tmpDir } from './webrtc_harness.mjs';
import { startDelayProxy } from './delay_proxy.mjs';

export const buildDir = process.env.VANTREL_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../../build');

// Wall-clock milliseconds with sub-millisecond steps; the page's
// performance.timeOrigin + performance.now() is on the same scale.
export const now = () => performance.timeOrigin + performance.now();

export async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// Collects a child's output and resolves waits on it. Every complete line is
// also kept with the time it arrived, for benches that time the agent's log.
// wait(stream, re, ms, from) looks only at the text from offset `from` on;
// mark(stream) gives the current end, to wait for something that comes next.
export function watch(child) {
  const out = { stdout: '', stderr: '', lines: { stdout: [], stderr: [] } };
  const partial = { stdout: '', stderr: '' };
  const waiters = [];
  const check = () => {
    for (const w of [...waiters]) {
      const m = out[w.stream].slice(w.from).match(w.re);
      if (m) { waiters.splice(waiters.indexOf(w), 1); clearTimeout(w.timer); w.resolve(m); }
    }
  };
  for (const stream of ['stdout', 'stderr']) {
    child[stream].setEncoding('utf8');
    child[stream].on('data', (d) => {
      const t = now();
      out[stream] += d;
      const parts = (partial[stream] + d).split('\n');
      partial[stream] = parts.pop();
      for (const text of parts) out.lines[stream].push({ t, text });
      check();
    });
  }
  out.mark = (stream) => out[stream].length;
  out.count = (stream, re) => (out[stream].match(new RegExp(re.source, 'g')) ?? []).length;
  out.wait = (stream, re, ms = 20000, from = 0) => new Promise((resolve, reject) => {
    const w = { stream, re, resolve, from };
    w.timer = setTimeout(() => {
      waiters.splice(waiters.indexOf(w), 1);
      reject(new Error(`no ${re} on ${stream}:\n${out[stream].slice(-3000)}`));
    }, ms);
    waiters.push(w);
    check();
  });
  return out;
}

// Ends a child we started: SIGTERM, then SIGKILL if it is still there after
// a deadline. Resolves once it has exited.
export async function stopChild(child, ms = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), ms);
  await exited;
  clearTimeout(timer);
}

// The phone, in the page: signaling over the server's WebSocket, one peer
// connection, channels as the phone opens them. P.t holds the times of the
// pairing steps (wall-clock ms, see now() above); P.first the time of the
// first message on each channel. A bench that must not keep what arrives
// replaces a channel's onmessage.
export const PHONE = `
window.P = {
  msgs: {}, chans: {}, first: {}, t: {},
  now: () => performance.timeOrigin + performance.now(),
  async prime() {
    // One getUserMedia call makes Chromium gather 127.0.0.1 host candidates.
    const s = await navigator.mediaDevices.getUserMedia({ audio: true });
    s.getTracks().forEach((t) => t.stop());
  },
  // Joins the room, waits for "joined", then offers with the given channels.
  async pair(url, room, pin, channels, rtcConfig) {
    P.msgs = {}; P.chans = {}; P.first = {}; P.t = {};
    const ws = new WebSocket(url);
    P.ws = ws;
    const send = (type, data) => ws.send(JSON.stringify(data === undefined ? { type, roomId: room } : { type, roomId: room, data }));
    await new Promise((r, j) => { ws.onopen = r; ws.onerror = () => j(new Error('signaling WebSocket failed')); });
    const pc = new RTCPeerConnection({ iceServers: [], ...rtcConfig });
    P.pc = pc;
    pc.onicecandidate = (e) => { if (e.candidate) send('ice-candidate', e.candidate.toJSON()); };
    const joined = new Promise((resolve, reject) => {
      ws.onmessage = async (e) => {
        const m = JSON.parse(e.data);
        if (m.type === 'joined') { P.t.joined = P.now(); resolve(); }
        if (m.type === 'error') reject(new Error('signaling error: ' + m.message));
        if (m.type === 'sdp-answer') { P.t.answer = P.now(); await pc.setRemoteDescription(m.data); }
        if (m.type === 'ice-candidate') await pc.addIceCandidate(m.data).catch(() => {});
      };
    });
    P.t.joinSent = P.now();
    send('join-room', { role: 'phone', pin });
    await joined;
    for (const label of channels) P.open(label);
    await pc.setLocalDescription(await pc.createOffer());
    P.t.offerSent = P.now();
    send('sdp-offer', { type: 'offer', sdp: pc.localDescription.sdp });
  },
  open(label) {
    const ch = P.pc.createDataChannel(label);
    ch.binaryType = 'arraybuffer';
    P.chans[label] = ch; P.msgs[label] = [];
    ch.onopen = () => { P.t['open ' + label] = P.now(); };
    ch.onmessage = (e) => {
      P.first[label] ??= P.now();
      P.msgs[label].push(typeof e.data === 'string' ? e.data : new Uint8Array(e.data));
    };
    return ch;
  },
  allOpen() { return Object.values(P.chans).every((c) => c.readyState === 'open'); },
  close() { P.pc?.close(); P.ws?.close(); },
  text(label) { return P.msgs[label].filter((m) => typeof m === 'string').join(''); },
  controls(label) {
    return P.msgs[label].filter((m) => typeof m === 'string' && m.startsWith('\\u0000QORCTRL:')).map((m) => JSON.parse(m.slice(9)));
  },
  send(label, data) { P.chans[label].send(data); },
  frame(type, id, body) {
    const b = new Uint8Array(5 + body.length);
    b[0] = type; new DataView(b.buffer).setUint32(1, id); b.set(body, 5);
    return b;
  },
  // The open frame of a proxy stream: target port, then the Host value.
  proxyOpen(id, port, host) {
    const h = new TextEncoder().encode(host);
    const body = new Uint8Array(2 + h.length);
    new DataView(body.buffer).setUint16(0, port); body.set(h, 2);
    return P.frame(1, id, body);
  },
  proxyData(id) {
    let s = '';
    for (const m of P.msgs['qor-proxy']) if (m[0] === 2 && new DataView(m.buffer).getUint32(1) === id) s += new TextDecoder().decode(m.slice(5));
    return s;
  },
  proxyClosed(id) { return P.msgs['qor-proxy'].some((m) => m[0] === 3 && m.length === 5 && new DataView(m.buffer).getUint32(1) === id); },
};
`;

export async function startSignal({ args = [] } = {}) {
  const port = await freePort();
  const child = spawn(path.join(buildDir, 'vantrel-signal'), ['-listen', `127.0.0.1:${port}`, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const out = watch(child);
  await out.wait('stderr', /listening/);
  return { child, out, port, url: `ws://127.0.0.1:${port}/ws`, stop: () => stopChild(child) };
}

// The agent headless against the given signaling URL, with HOME in a fresh
// temporary folder and /bin/sh as the shell unless env says otherwise.
export async function startAgent({ signalUrl, allowPorts = [], args = [], env = {} }) {
  const home = tmpDir('vantrel-e2e-home-');
  const argv = ['-headless', ...(allowPorts.length ? ['-allow-ports', allowPorts.join(',')] : []), ...args];
  const child = spawn(path.join(buildDir, 'vantrel'), argv, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: home, SHELL: '/bin/sh', VANTREL_SIGNALING_URL: signalUrl, VANTREL_STUN_URL: '', ...env },
  });
  const out = watch(child);
  const [, room, pin] = await out.wait('stdout', /Session: (qor-\d+)   PIN: (\d{4})/);
  await out.wait('stderr', /\[status\] Waiting for Mobile Device\.\.\./);
  const agent = {
    child, out, home, session: { room, pin },
    async stop() {
      await stopChild(child);
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  return agent;
}

// Chromium with one page on a blank document served from 127.0.0.1, the
// phone script loaded. The page is cross-origin isolated, which gives its
// clock 5 µs steps instead of 100 µs, for benches that time single messages.
export async function startPhone() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html', 'cross-origin-opener-policy': 'same-origin', 'cross-origin-embedder-policy': 'require-corp' });
    res.end('<!doctype html><title>phone</title>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true });
  const page = await (await browser.newContext()).newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.addScriptTag({ content: PHONE });
  await page.evaluate(() => P.prime());
  return {
    browser, page, server,
    async stop() { await browser.close().catch(() => {}); server.close(); },
  };
}

export const DEFAULT_CHANNELS = ['qor-term-1', 'qor-file', 'qor-proxy'];

// Server, agent and phone together.
// opts: serverArgs, allowPorts, agentArgs, agentEnv, rtcConfig (the phone's
// RTCPeerConnection configuration, e.g. { iceServers, iceTransportPolicy }),
// agentUplinkDelayMs (what the agent sends to the server arrives that late).
export async function startAgentSetup(opts = {}) {
  const signal = await startSignal({ args: opts.serverArgs });
  let agent, phone, uplink;
  try {
    let agentUrl = signal.url;
    if (opts.agentUplinkDelayMs) {
      uplink = await startDelayProxy({ targetPort: signal.port, delayMs: opts.agentUplinkDelayMs });
      agentUrl = `ws://127.0.0.1:${uplink.port}/ws`;
    }
    agent = await startAgent({ signalUrl: agentUrl, allowPorts: opts.allowPorts, args: opts.agentArgs, env: opts.agentEnv });
    phone = await startPhone();
  } catch (e) {
    await agent?.stop();
    await uplink?.stop();
    await signal.stop();
    throw e;
  }
  const setup = {
    signal, agent, phone, page: phone.page, agentOut: agent.out, home: agent.home,

    // Pairs the page with the agent's current session and resolves, once
    // every channel is open on the page (and, with a terminal channel, the
    // agent reports the secure connection), with the page's step times.
    async pair(channels = DEFAULT_CHANNELS, ms = 20000) {
      const from = agent.out.mark('stderr');
      const { room, pin } = agent.session;
      await setup.roomReady(room, ms);
      await setup.page.evaluate(([u, r, p, c, cfg]) => P.pair(u, r, p, c, cfg), [signal.url, room, pin, channels, opts.rtcConfig ?? {}]);
      await setup.page.waitForFunction(() => P.allOpen(), null, { timeout: ms, polling: 10 });
      if (channels.some((c) => c.startsWith('qor-term-')))
        await agent.out.wait('stderr', /\[status\] P2P Connection Established \(Secure\)/, ms, from);
      return setup.page.evaluate(() => P.t);
    },

    // Asks for a new session with "end-session" over the page's WebSocket,
    // waits until the agent waits in its new room, then drops the page's old
    // connection. Resolves with the new { room, pin }.
    // The agent says it waits once its join is sent, and a page's join can
    // reach the server first: the server's own line says the room exists.
    roomReady(room, ms = 20000) {
      return signal.out.wait('stderr', new RegExp(`owns room ${room}\\b`), ms);
    },

    async rotate(ms = 20000) {
      const out = agent.out;
      const fromOut = out.mark('stdout');
      const fromErr = out.mark('stderr');
      await setup.page.evaluate(() => P.ws.send(JSON.stringify({ type: 'end-session', roomId: '' })));
      const [, room, pin] = await out.wait('stdout', /Session: (qor-\d+)   PIN: (\d{4})/, ms, fromOut);
      const asked = await out.wait('stderr', /Mobile requested a new session\. Rotating session and QR\.\.\./, ms, fromErr);
      await out.wait('stderr', /\[status\] Waiting for Mobile Device\.\.\./, ms, fromErr + asked.index);
      await setup.page.evaluate(() => P.close());
      await setup.roomReady(room, ms);
      agent.session = { room, pin };
      return agent.session;
    },

    async close() {
      await phone.stop();
      await agent.stop();
      await uplink?.stop();
      await signal.stop();
    },
  };
  return setup;
}
