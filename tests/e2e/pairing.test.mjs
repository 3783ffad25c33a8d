// The whole agent end to end: the reference signaling server, the agent
// headless, and Chromium playing the phone. The page joins the room with the
// PIN from the pairing box, offers, and then uses a terminal, the file
// channel and the proxy the way the phone does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import crypto from 'node:crypto';
import { startAgentSetup } from './lib/agent_harness.mjs';

let setup, agentOut, page, home, web;

before(async () => {
  // The proxy's target: answers every path with the path and the Host header
  // it saw.
  web = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain' }); res.end(`served ${req.url} for ${req.headers.host}`);
  });
  await new Promise((r) => web.listen(0, '127.0.0.1', r));
  setup = await startAgentSetup({ allowPorts: [web.address().port] });
  ({ agentOut, page, home } = setup);
  await setup.pair();
});

after(async () => {
  await setup?.close();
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

// The browser drops a text message that is not valid UTF-8, so a character cut
// between two reads of the pty would vanish on the phone.
test('a three-byte character written in two halves reaches the phone whole', async () => {
  await page.evaluate(() => P.send('qor-term-1', JSON.stringify({ type: 'input', payload: "printf '\\342\\202'; sleep 0.5; printf '\\254-split\\n'\r" })));
  await page.waitForFunction(() => P.text('qor-term-1').includes('\u20ac-split'), null, { timeout: 15000 });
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
