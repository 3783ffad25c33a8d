// The browser phone and the session's end: pairing from a link, the session
// limit (the connection is dropped, the session kept; the page waits for the
// user before reconnecting) and the computer's kill switch (the page asks for
// the new pairing text). The agent runs with a one-minute session limit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startSignal, startAgent, launchBrowser } from './lib/phone_stack.mjs';

let signal, agent, browser, page;

const state = () => page.getAttribute('#status', 'data-state');
const waitState = (s, ms = 30000) => page.waitForFunction((want) => document.getElementById('status').dataset.state === want, s, { timeout: ms });

before(async () => {
  signal = await startSignal();
  agent = await startAgent(signal, [], { VANTREL_TEST_MAX_MIN: '1' });
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
});

after(async () => {
  await browser?.close().catch(() => {});
  await agent?.stop();
  await signal?.stop();
  if (agent) fs.rmSync(agent.home, { recursive: true, force: true });
});

test('a link carrying the pairing text pairs at once and leaves no PIN in the address', async () => {
  const { room, pin } = agent.pairing;
  await page.goto(`${signal.origin}/?loopback=1#QOR%7C${room}%7C${pin}`);
  await waitState('connected');
  assert.equal(new URL(page.url()).hash, '');
  await page.click('#terminal');
  await page.keyboard.type('echo before-limit-$((2*3))\n');
  await page.waitForFunction(() => window.vantrel.terminal.lines().some((l) => l.includes('before-limit-6')), null, { timeout: 20000 });
});

test('at the session limit the page shows it, waits for the user, and reconnects into the same shell', async () => {
  await page.waitForSelector('#banner[data-kind="expired"]', { timeout: 100000 });
  await waitState('paused');
  const joins = agent.out.count('stderr', /\[status\] Mobile Device Connected/);
  assert.ok(await page.isVisible('#reconnect'));
  assert.match(await page.textContent('#banner-text'), /session limit was reached/);

  await page.click('#reconnect');
  await waitState('connected');
  assert.equal(agent.out.count('stderr', /\[status\] Mobile Device Connected/), joins + 1, 'paired again only when asked');
  await agent.out.wait('stderr', /New max-duration window started after reconnect\./);
  await page.waitForFunction(() => window.vantrel.terminal.lines().some((l) => l.includes('before-limit-6')), null, { timeout: 20000 });
  assert.ok(await page.isHidden('#banner'));
});

test('the kill switch on the computer ends the session on the page; it asks for the new pairing text', async () => {
  const sessionsBefore = agent.out.count('stdout', /Session: qor-\d+/);
  agent.signal('SIGUSR1');
  await page.waitForSelector('#banner[data-kind="killed"]', { timeout: 20000 });
  await page.waitForSelector('#pairing', { state: 'visible', timeout: 10000 });
  assert.match(await page.textContent('#pair-error'), /ended on the computer/);
  assert.equal(await state(), 'ended');
  await agent.out.wait('stdout', new RegExp(`(Session: qor-\\d+[\\s\\S]*){${sessionsBefore + 1}}`), 20000);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vantrel.pairing')), null);
});
