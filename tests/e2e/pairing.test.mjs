// The whole agent end to end: the reference signaling server, the agent
// headless, and Chromium playing the phone. The page joins the room with the
// PIN from the pairing box, offers, and then uses a terminal, the file
// channel and the proxy the way the phone does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import crypto from 'node:crypto';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, tmpDir } from './lib/webrtc_harness.mjs';

const buildDir = process.env.VANTREL_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../build');

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// Collects a child's output and resolves waits on it.
function watch(child) {
  const out = { stdout: '', stderr: '' };
  const waiters = [];
  const check = () => {
    for (const w of [...waiters]) {
      const m = out[w.stream].match(w.re);
      if (m) { waiters.splice(waiters.indexOf(w), 1); clearTimeout(w.timer); w.resolve(m); }
    }
  };
  child.stdout.on('data', (d) => { out.stdout += d; check(); });
  child.stderr.on('data', (d) => { out.stderr += d; check(); });
  out.wait = (stream, re, ms = 20000) => new Promise((resolve, reject) => {
    const w = { stream, re, resolve };
    w.timer = setTimeout(() => { waiters.splice(waiters.indexOf(w), 1); reject(new Error(`no ${re} on ${stream}:\n${out[stream].slice(-3000)}`)); }, ms);
    waiters.push(w);
    check();
  });
  return out;
}

// The phone, in the page: signaling over the server's WebSocket, one peer
// connection, channels as the phone opens them.
const PHONE = `
window.P = {
  msgs: {}, chans: {},
  async pair(url, room, pin) {
    const s = await navigator.mediaDevices.getUserMedia({ audio: true });
    s.getTracks().forEach((t) => t.stop());
    const ws = new WebSocket(url);
    P.ws = ws;
    const send = (type, data) => ws.send(JSON.stringify(data === undefined ? { type, roomId: room } : { type, roomId: room, data }));
    await new Promise((r, j) => { ws.onopen = r; ws.onerror = j; });
    const pc = new RTCPeerConnection({ iceServers: [] });
    P.pc = pc;
    pc.onicecandidate = (e) => { if (e.candidate) send('ice-candidate', e.candidate.toJSON()); };
    ws.onmessage = async (e) => {
      const m = JSON.parse(e.data);
      if (m.type === 'sdp-answer') await pc.setRemoteDescription(m.data);
      if (m.type === 'ice-candidate') await pc.addIceCandidate(m.data).catch(() => {});
    };
    send('join-room', { role: 'phone', pin });
    for (const label of ['qor-term-1', 'qor-file', 'qor-proxy']) P.open(label);
    await pc.setLocalDescription(await pc.createOffer());
    send('sdp-offer', { type: 'offer', sdp: pc.localDescription.sdp });
  },
  open(label) {
    const ch = P.pc.createDataChannel(label);
    ch.binaryType = 'arraybuffer';
    P.chans[label] = ch; P.msgs[label] = [];
    ch.onmessage = (e) => P.msgs[label].push(typeof e.data === 'string' ? e.data : new Uint8Array(e.data));
  },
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
  proxyData(id) {
    let s = '';
    for (const m of P.msgs['qor-proxy']) if (m[0] === 2 && new DataView(m.buffer).getUint32(1) === id) s += new TextDecoder().decode(m.slice(5));
    return s;
  },
  proxyClosed(id) { return P.msgs['qor-proxy'].some((m) => m[0] === 3 && m.length === 5 && new DataView(m.buffer).getUint32(1) === id); },
};
`;

let signal, agent, agentOut, browser, page, home, web;

before(async () => {
  home = tmpDir('vantrel-e2e-home-');
  const sigPort = await freePort();
  web = http.createServer((req, res) => {
    if (req.url === '/') { res.writeHead(200, { 'content-type': 'text/html' }); res.end('<!doctype html><title>phone</title>'); return; }
    res.writeHead(200, { 'content-type': 'text/plain' }); res.end(`served ${req.url} for ${req.headers.host}`);
  });
  await new Promise((r) => web.listen(0, '127.0.0.1', r));
  signal = spawn(path.join(buildDir, 'vantrel-signal'), ['-listen', `127.0.0.1:${sigPort}`], { stdio: ['ignore', 'pipe', 'pipe'] });
  const sigOut = watch(signal);
  await sigOut.wait('stderr', /listening/);
  agent = spawn(path.join(buildDir, 'vantrel'), ['-headless', '-allow-ports', String(web.address().port)], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: home, SHELL: '/bin/sh', VANTREL_SIGNALING_URL: `ws://127.0.0.1:${sigPort}/ws`, VANTREL_STUN_URL: '' },
  });
  agentOut = watch(agent);
  const [, room, pin] = await agentOut.wait('stdout', /Session: (qor-\d+)   PIN: (\d{4})/);
  await agentOut.wait('stderr', /\[status\] Waiting for Mobile Device\.\.\./);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true });
  page = await (await browser.newContext()).newPage();
  await page.goto(`http://127.0.0.1:${web.address().port}/`);
  await page.addScriptTag({ content: PHONE });
  await page.evaluate(([u, r, p]) => P.pair(u, r, p), [`ws://127.0.0.1:${sigPort}/ws`, room, pin]);
  await page.waitForFunction(() => Object.values(P.chans).every((c) => c.readyState === 'open'), null, { timeout: 20000 });
  await agentOut.wait('stderr', /\[status\] P2P Connection Established \(Secure\)/);
});

after(async () => {
  await browser?.close().catch(() => {});
  for (const p of [agent, signal]) if (p && p.exitCode === null) p.kill('SIGTERM');
  web?.close();
});

test('pairing goes through the relay-credential wait and the states of the status table', async () => {
  for (const line of ['Mobile Device Connected. Waiting for Handshake...', 'Performing P2P Handshake...'])
    assert.ok(agentOut.stderr.includes(`[status] ${line}`), line);
  assert.match(agentOut.stderr, /Rebuilding WebRTC with \d+ ICE server\(s\)\./);
  await agentOut.wait('stderr', /Terminal channel 'qor-term-1' is open/);
  await agentOut.wait('stderr', /Created terminal 1/);
});

test('keystrokes run in the shell and a replay repaints the screen', async () => {
  await page.evaluate(() => P.send('qor-term-1', JSON.stringify({ type: 'input', payload: 'echo e2e-$((6*7))\r' })));
  await page.waitForFunction(() => P.text('qor-term-1').includes('e2e-42'), null, { timeout: 15000 });
  await page.evaluate(() => { P.msgs['qor-term-1'] = []; P.send('qor-term-1', JSON.stringify({ type: 'request-replay' })); });
  await page.waitForFunction(() => P.controls('qor-term-1').some((c) => c.type === 'replay-done'), null, { timeout: 15000 });
  const replay = await page.evaluate(() => P.msgs['qor-term-1'].filter((m) => typeof m === 'string'));
  assert.ok(replay[0].startsWith('\x1bc'), 'replay starts with ESC c');
  assert.ok(replay.slice(0, -1).join('').includes('e2e-42'));
  assert.equal(replay.at(-1), '\u0000QORCTRL:{"type":"replay-done"}');
});

test('a file sent over the file channel arrives byte-identical', async () => {
  const size = 3 * 1024 * 1024 + 17;
  const expected = await page.evaluate(async (size) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 7 + 3) % 256;
    P.send('qor-file', JSON.stringify({ type: 'file-policy' }));
    P.send('qor-file', JSON.stringify({ type: 'file-begin', id: 't1', name: '../report.bin', size }));
    for (let off = 0; off < size; off += 65536) {
      while (P.chans['qor-file'].bufferedAmount > 1 << 20) await new Promise((r) => setTimeout(r, 5));
      P.send('qor-file', bytes.slice(off, off + 65536));
    }
    P.send('qor-file', JSON.stringify({ type: 'file-end', id: 't1' }));
    const d = await crypto.subtle.digest('SHA-256', bytes);
    return [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, '0')).join('');
  }, size);
  await page.waitForFunction(() => P.msgs['qor-file'].some((m) => m.includes('file-saved')), null, { timeout: 30000 });
  const replies = await page.evaluate(() => P.msgs['qor-file'].map((m) => JSON.parse(m)));
  assert.deepEqual(replies[0], { type: 'file-policy', direct: true, known: true });
  const saved = replies.find((r) => r.type === 'file-saved');
  assert.equal(saved.path, path.join(home, 'Vantrel', 'attachments', 'report.bin'));
  const got = crypto.createHash('sha256').update(fs.readFileSync(saved.path)).digest('hex');
  assert.equal(got, expected);
});

test('the proxy reaches a whitelisted local server with the Host header rewritten', async () => {
  const port = web.address().port;
  await page.evaluate((port) => {
    const enc = new TextEncoder();
    const host = enc.encode('phone.example:1234');
    const open = new Uint8Array(2 + host.length);
    new DataView(open.buffer).setUint16(0, port); open.set(host, 2);
    P.send('qor-proxy', P.frame(1, 9, open));
    P.send('qor-proxy', P.frame(2, 9, enc.encode('GET /hello HTTP/1.1\r\nHost: phone.example:1234\r\nConnection: close\r\n\r\n')));
  }, port);
  await page.waitForFunction(() => P.proxyClosed(9), null, { timeout: 15000 });
  const body = await page.evaluate(() => P.proxyData(9));
  assert.match(body, /^HTTP\/1\.1 200 OK/);
  assert.ok(body.includes(`served /hello for localhost:${port}`), body);
});

test('closing the connection on the phone rebuilds the agent side; the terminal lives on', async () => {
  await page.evaluate(() => P.pc.close());
  await agentOut.wait('stderr', /WebRTC Connection Lost\. Resetting for new connections\.\.\./, 15000);
  await agentOut.wait('stderr', /\[status\] Waiting for Mobile Device\.\.\./);
  assert.ok(!agentOut.stderr.includes('Closed terminal 1'));
});

test('end-session from the phone rotates to a new identity', async () => {
  const before = agentOut.stdout.match(/Session: (qor-\d+)/g).length;
  await page.evaluate(() => P.ws.send(JSON.stringify({ type: 'end-session', roomId: '' })));
  await agentOut.wait('stderr', /Mobile requested a new session\. Rotating session and QR\.\.\./);
  await agentOut.wait('stdout', new RegExp(`(Session: qor-\\d+[\\s\\S]*){${before + 1}}`));
});
