// The browser phone (web/phone) end to end: the page served by the real
// signaling server, paired with the real agent (a real shell in a
// pseudo-terminal), driven in Chromium the way a person uses it: typing the
// pairing text, typing into the terminal, opening a local server's page
// through the proxy, sending a file, asking for a new session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startSignal, startAgent, launchBrowser, latestPairing } from './lib/phone_stack.mjs';
import { tmpDir } from './lib/webrtc_harness.mjs';

let signal, agent, browser, context, page, site, metro, scratch;

const connected = () => page.waitForFunction(() => document.getElementById('status').dataset.state === 'connected', null, { timeout: 30000 });
const terminalShows = (text) => page.waitForFunction((t) => window.vantrel.terminal.lines().some((l) => l.includes(t)), text, { timeout: 20000 });
const statusText = () => page.textContent('#status');

// A development server: its page loads a script by an absolute path, sent
// with chunked transfer-encoding, that writes into the page.
function startSite() {
  return http.createServer((req, res) => {
    if (req.url === '/') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>dev site</title><h1>dev site home</h1><p id="from-script">script not run</p><script src="/assets/app.js"></script>');
    } else if (req.url === '/assets/app.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.write('document.getElementById("from-script").textContent = ');
      setTimeout(() => res.end(`"script ran, served for ${req.headers.host}";`), 20);
    } else {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not here');
    }
  });
}

// Answers the way a Metro bundler does on /status.
function startMetro() {
  return http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end(req.url === '/status' ? 'packager-status:running' : 'bundler');
  });
}

const listen = (server) => new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)));

before(async () => {
  scratch = tmpDir('vantrel-phone-test-');
  site = startSite();
  metro = startMetro();
  const sitePort = await listen(site);
  await listen(metro);
  signal = await startSignal();
  agent = await startAgent(signal, [sitePort]);
  browser = await launchBrowser();
  context = await browser.newContext();
  page = await context.newPage();
  // ?loopback=1: the page lets Chromium offer 127.0.0.1 candidates.
  await page.goto(`${signal.origin}/?loopback=1`);
});

after(async () => {
  await browser?.close().catch(() => {});
  await agent?.stop();
  await signal?.stop();
  site?.close();
  metro?.close();
  for (const dir of [scratch, agent?.home]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a malformed pairing text and a wrong PIN are refused with the reason shown', async () => {
  const { room, pin } = agent.pairing;
  const wrongPin = String((Number(pin) + 1) % 10000).padStart(4, '0');
  for (const [text, reason] of [
    ['hello', /is not a pairing text/],
    [`QOR|${room}|12`, /is not a pairing text/],
    [`QOR|${room}|${wrongPin}`, /^wrong pin$/],
  ]) {
    await page.fill('#pairing-text', text);
    await page.click('#pair-button');
    await page.waitForFunction((src) => new RegExp(src).test(document.getElementById('pair-error').textContent), reason.source, { timeout: 10000 });
    assert.notEqual(await page.getAttribute('#status', 'data-state'), 'connected', text);
    assert.ok(await page.isHidden('#session'), text);
  }
});

test('typing the pairing text pairs; keys typed into the terminal run in the shell at the page\'s size', async () => {
  await page.fill('#pairing-text', agent.pairing.text);
  await page.click('#pair-button');
  await connected();
  assert.equal(await page.textContent('#pair-error'), '');
  await page.click('#terminal');
  await page.keyboard.type('echo phone-$((6*7)); stty size\n');
  await terminalShows('phone-42');
  const { rows, cols } = await page.evaluate(() => ({ rows: window.vantrel.terminal.term.rows, cols: window.vantrel.terminal.term.cols }));
  await terminalShows(`${rows} ${cols}`);
});

test('the command bar completes a path through the computer and sends the line to the shell', async () => {
  await page.fill('#command', 'cd /usr/shar');
  await page.click('#complete');
  await page.waitForFunction(() => document.getElementById('command').value === 'cd /usr/share/', null, { timeout: 15000 });
  await page.press('#command', 'Enter');
  assert.equal(await page.inputValue('#command'), '');
  await page.fill('#command', 'echo "in $(pwd)"');
  await page.press('#command', 'Enter');
  await terminalShows('in /usr/share');
});

test('after a reload, a dropped connection or the computer coming back to the room, the page pairs again and the replay repaints the output', async () => {
  const losses = {
    'a reload': () => page.reload(),
    'a dropped peer connection': () => page.evaluate(() => window.vantrel.connection.peer.pc.close()),
    // Another owner takes the room with the right PIN: the agent's signaling
    // connection is replaced, it comes back, and the page hears "owner-joined" twice.
    'the computer\'s signaling connection replaced and back': async () => {
      const intruder = await context.newPage();
      await intruder.evaluate(([url, room, pin]) => new Promise((resolve, reject) => {
        const ws = new WebSocket(url);
        ws.onopen = () => { ws.send(JSON.stringify({ type: 'join-room', roomId: room, data: { pin } })); resolve(); };
        ws.onerror = reject;
      }), [`ws://127.0.0.1:${signal.port}/ws`, agent.pairing.room, agent.pairing.pin]);
      await agent.out.wait('stderr', /Signaling reconnected; rejoined room/, 20000);
      await intruder.close();
    },
  };
  for (const [what, lose] of Object.entries(losses)) {
    const answersBefore = agent.out.count('stderr', /Rebuilding WebRTC with/);
    await page.evaluate(() => window.vantrel?.terminal.term.clear());
    await lose();
    await agent.out.wait('stderr', new RegExp(`(Rebuilding WebRTC with[\\s\\S]*){${answersBefore + 1}}`), 30000);
    await connected();
    // Only the replay can bring the old command back onto a cleared (or new) screen.
    await terminalShows('phone-42');
    assert.match(await statusText(), new RegExp(agent.pairing.room), what);
  }
  assert.equal(agent.out.count('stderr', /Created terminal 1\b/), 1, 'the same shell all along');
  await page.click('#terminal');
  await page.keyboard.type('echo still-$((40+2))\n');
  await terminalShows('still-42');
});

test('the Ports view lists the allowed server, marks a Metro server, and opens a page and its script through the proxy', async () => {
  const sitePort = site.address().port;
  const metroPort = metro.address().port;
  await page.click('[data-tab=ports]');
  await page.waitForSelector(`.port-row[data-port="${sitePort}"]`, { timeout: 15000 });
  assert.equal(await page.locator(`.port-row[data-port="${sitePort}"] .badge`).count(), 0);

  await page.fill('#add-port', String(metroPort));
  await page.click('#add-port-form button[type=submit]');
  await page.waitForSelector(`.port-row[data-port="${metroPort}"] .badge-metro`, { timeout: 15000 });
  await page.click(`.port-row[data-port="${sitePort}"] button:text("Check")`);
  await page.waitForFunction((p) => document.querySelector(`.port-row[data-port="${p}"] .port-check`).textContent === 'HTTP server', sitePort, { timeout: 15000 });

  const [tab] = await Promise.all([context.waitForEvent('page'), page.click(`.port-row[data-port="${sitePort}"] a:text("Open")`)]);
  await tab.waitForFunction(() => document.getElementById('from-script')?.textContent.startsWith('script ran'), null, { timeout: 20000 });
  assert.equal(new URL(tab.url()).pathname, `/proxy/${sitePort}/`);
  assert.equal(await tab.textContent('h1'), 'dev site home');
  // The computer rewrote the page's Host to the local server's own.
  assert.equal(await tab.textContent('#from-script'), `script ran, served for localhost:${sitePort}`);

  // Once removed, the Metro port is refused: an error page gives the reason.
  await page.click(`.port-row[data-port="${metroPort}"] button:text("Remove")`);
  await page.waitForSelector(`.port-row[data-port="${metroPort}"]`, { state: 'detached', timeout: 15000 });
  const refused = await tab.goto(`${signal.origin}/proxy/${metroPort}/status`);
  assert.equal(refused.status(), 502);
  assert.match(await tab.textContent('.reason'), /port \d+ without an answer: the port is not allowed/);
  await tab.close();
});

test('Send a file: 100 MiB arrives byte-identical, the progress bar moves to the end, the saved path is shown', async () => {
  const size = 100 * 1024 * 1024;
  const file = path.join(scratch, 'big upload.bin');
  const hash = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'w');
  for (let left = size; left > 0;) {
    const piece = crypto.randomBytes(Math.min(left, 8 * 1024 * 1024));
    hash.update(piece);
    fs.writeSync(fd, piece);
    left -= piece.length;
  }
  fs.closeSync(fd);

  await page.click('[data-tab=files]');
  // Every value the progress bar shows along the way.
  await page.evaluate(() => {
    window.progressSeen = [];
    const bar = document.getElementById('file-progress');
    new MutationObserver(() => window.progressSeen.push([bar.value, bar.max])).observe(bar, { attributes: true });
  });
  await page.setInputFiles('#file-input', file);
  await page.waitForSelector('#file-result.saved, #file-result.error', { timeout: 120000 });
  const result = await page.textContent('#file-result');
  const savedPath = path.join(agent.home, 'Vantrel', 'attachments', 'big upload.bin');
  assert.equal(result, `Saved on the computer as ${savedPath}`);
  assert.equal(crypto.createHash('sha256').update(fs.readFileSync(savedPath)).digest('hex'), hash.digest('hex'));

  const bar = await page.evaluate(() => { const b = document.getElementById('file-progress'); return [b.value, b.max]; });
  assert.deepEqual(bar, [size, size]);
  const seen = await page.evaluate(() => window.progressSeen);
  assert.ok(seen.some(([v, max]) => max === size && v > 0 && v < size), 'the bar showed the transfer in between');
  assert.ok(seen.every(([v], i) => i === 0 || v >= seen[i - 1][0] || v === 0), 'the bar never went back');
});

test('a file over the size limit of the path is refused before any of it is sent', async () => {
  // Sparse: 4 GiB and one byte without writing them.
  const file = path.join(scratch, 'too big.iso');
  fs.closeSync(fs.openSync(file, 'w'));
  fs.truncateSync(file, 4 * 1024 * 1024 * 1024 + 1);
  await page.setInputFiles('#file-input', file);
  await page.waitForSelector('#file-result.error', { timeout: 20000 });
  // The page's own words: had it announced the file, the agent's refusal would read differently.
  assert.equal(await page.textContent('#file-result'),
    'too big.iso was not sent: too big.iso is 4294967297 bytes; over a direct connection the limit is 4096 MB');
  assert.ok(await page.isEnabled('#file-input'), 'ready for the next file');
});

test('New session rotates the session; the page asks for the new pairing text and pairs with it', async () => {
  const sessionsBefore = agent.out.count('stdout', /Session: qor-\d+/);
  await page.click('#new-session');
  await agent.out.wait('stdout', new RegExp(`(Session: qor-\\d+[\\s\\S]*){${sessionsBefore + 1}}`), 20000);
  await page.waitForSelector('#pairing', { state: 'visible', timeout: 10000 });
  assert.match(await page.textContent('#pair-error'), /Enter the new pairing text/);
  const fresh = latestPairing(agent.out);
  assert.notEqual(fresh.text, agent.pairing.text);

  // The old room is forgotten: a reload does not try it again.
  await page.reload();
  assert.ok(await page.isVisible('#pairing'));
  assert.equal(await page.getAttribute('#status', 'data-state'), 'idle');

  await page.fill('#pairing-text', fresh.text);
  await page.click('#pair-button');
  await connected();
  assert.match(await statusText(), new RegExp(fresh.room));
});
