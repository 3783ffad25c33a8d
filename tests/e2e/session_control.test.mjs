// Session control end to end with the real server, agent and a Chromium
// phone: the console kill switch, the session time limit with its soft
// disconnect and reconnect, and a forced-relay session whose TURN
// credentials come from the signaling server.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startAgentSetup } from './lib/agent_harness.mjs';
import { startTurn } from './lib/turn_server.mjs';

const sessionLine = /Session: (qor-\d+)   PIN: (\d{4})/;

// Runs a command in the page's terminal and waits for its output.
async function run(page, command, expect) {
  await page.evaluate((c) => P.send('qor-term-1', JSON.stringify({ type: 'input', payload: c + '\r' })), command);
  await page.waitForFunction((e) => P.text('qor-term-1').includes(e), expect, { timeout: 15000 });
}

describe('kill switch', () => {
  let setup;
  before(async () => {
    setup = await startAgentSetup();
    await setup.pair();
  });
  after(async () => { await setup?.close(); });

  test('SIGUSR1 tells the phone, closes its connection and rotates to a new room and PIN', async () => {
    const { agent, page } = setup;
    const old = agent.session;
    const fromOut = agent.out.mark('stdout');
    const fromErr = agent.out.mark('stderr');
    agent.child.kill('SIGUSR1');
    await page.waitForFunction(() => P.controls('qor-term-1').some((c) => c.type === 'session-killed'), null, { timeout: 15000 });
    await agent.out.wait('stderr', /Session kill requested from the desktop\. Notifying mobile and rotating\.\.\./, 10000, fromErr);
    const [, room, pin] = await agent.out.wait('stdout', sessionLine, 20000, fromOut);
    assert.notEqual(room, old.room);
    await page.waitForFunction(() => ['closed', 'failed', 'disconnected'].includes(P.pc.connectionState), null, { timeout: 30000 });
    // The new room admits the phone and gives a fresh shell.
    await page.evaluate(() => P.close());
    agent.session = { room, pin };
    await setup.pair();
    await run(page, 'echo after-kill-$((40+2))', 'after-kill-42');
  });
});

describe('session time limit', () => {
  let setup;
  before(async () => {
    setup = await startAgentSetup({ agentEnv: { VANTREL_TEST_MAX_MIN: '1' } });
    await setup.agent.out.wait('stderr', /\[TEST\] Max session duration overridden to 1 minute\(s\)\./);
    await setup.pair();
  });
  after(async () => { await setup?.close(); });

  test('the window expires into a soft disconnect that keeps room, PIN and terminals', async () => {
    const { agent, page } = setup;
    await run(page, 'echo kept-$((6*7))', 'kept-42');
    const fromOut = agent.out.mark('stdout');
    await page.waitForFunction(() => P.controls('qor-term-1').some((c) => c.type === 'session-expired'), null, { timeout: 90000, polling: 250 });
    const controls = await page.evaluate(() => P.controls('qor-term-1'));
    assert.ok(!controls.some((c) => c.type === 'session-expiring'), 'no warning in a one-minute window');
    await agent.out.wait('stderr', /Max session duration \(1 min\) reached\. Disconnecting \(session kept for restore\)\.\.\./, 10000);
    await agent.out.wait('stderr', /\[status\] Session limit reached\. Waiting for reconnect\.\.\./, 10000);
    await page.waitForFunction(() => ['closed', 'failed', 'disconnected'].includes(P.pc.connectionState), null, { timeout: 30000 });

    // Same room and PIN: the phone connects again and starts a new window.
    await page.evaluate(() => P.close());
    const fromErr = agent.out.mark('stderr');
    await setup.pair();
    await agent.out.wait('stderr', /New max-duration window started after reconnect\./, 10000, fromErr);
    assert.equal(agent.out.stdout.slice(fromOut).match(sessionLine), null, 'no rotation');
    await page.evaluate(() => P.send('qor-term-1', JSON.stringify({ type: 'request-replay' })));
    await page.waitForFunction(() => P.controls('qor-term-1').some((c) => c.type === 'replay-done'), null, { timeout: 15000 });
    assert.ok((await page.evaluate(() => P.text('qor-term-1'))).includes('kept-42'), 'scrollback survived');
  });
});

describe('forced relay with credentials from the signaling server', () => {
  let setup, turn;
  before(async () => {
    const secret = 'shared-' + Math.random().toString(36).slice(2);
    turn = await startTurn({ secret });
    setup = await startAgentSetup({
      serverArgs: ['-turn-url', turn.url('udp'), '-turn-secret', secret],
      agentEnv: { VANTREL_FORCE_RELAY: '1' },
    });
    await setup.pair();
  });
  after(async () => { await setup?.close(); turn?.stop(); });

  test('the session runs through the relay and the file policy reports it', async () => {
    const { agent, page, home } = setup;
    assert.match(agent.out.stderr, /Rebuilding WebRTC with [1-9]\d* ICE server\(s\)\./);
    assert.ok(!agent.out.stderr.includes(':qor-'), 'no TURN user name in the log');
    await run(page, 'echo relayed-$((6*7))', 'relayed-42');
    await page.evaluate(() => {
      P.send('qor-file', JSON.stringify({ type: 'file-policy' }));
      P.send('qor-file', JSON.stringify({ type: 'file-begin', id: 'big', name: 'big.bin', size: 1024 * 1024 * 1024 + 1 }));
    });
    await page.waitForFunction(() => P.msgs['qor-file'].length >= 2, null, { timeout: 15000 });
    const [policy, refusal] = await page.evaluate(() => P.msgs['qor-file'].map((m) => JSON.parse(m)));
    assert.deepEqual(policy, { type: 'file-policy', direct: false, known: true });
    assert.equal(refusal.type, 'file-error');
    assert.equal(refusal.id, 'big');
    assert.equal(refusal.message, 'file is 1073741825 bytes \u2014 the limit is 1024 MB');
    const dir = path.join(home, 'Vantrel', 'attachments');
    assert.deepEqual(fs.existsSync(dir) ? fs.readdirSync(dir) : [], [], 'nothing left behind');
  });
});

describe('candidates that come with an offer held for relay credentials', () => {
  let setup;
  // The agent's request for credentials reaches the server a second late,
  // so the phone's offer and candidates surely arrive before the reply does.
  before(async () => { setup = await startAgentSetup({ agentUplinkDelayMs: 1000 }); });
  after(async () => { await setup?.close(); });

  // The phone sends join, offer and every candidate at once, before the
  // agent has its credentials: the offer is held, and so must be its
  // candidates.
  test('they reach the connection that answers the offer', async () => {
    const { agent, page, signal } = setup;
    const fromErr = agent.out.mark('stderr');
    await page.evaluate(async ([url, room, pin]) => {
      P.msgs = {}; P.chans = {};
      const pc = new RTCPeerConnection({ iceServers: [] });
      P.pc = pc;
      P.open('qor-term-1');
      const candidates = [];
      pc.onicecandidate = (e) => { if (e.candidate) candidates.push(e.candidate.toJSON()); };
      await pc.setLocalDescription(await pc.createOffer());
      while (pc.iceGatheringState !== 'complete') await new Promise((r) => setTimeout(r, 10));
      // Candidates travel only as trickled messages, not inside the offer.
      const sdp = pc.localDescription.sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate') && !l.startsWith('a=end-of-candidates')).join('\r\n');
      const ws = new WebSocket(url);
      P.ws = ws;
      await new Promise((r, j) => { ws.onopen = r; ws.onerror = j; });
      ws.onmessage = async (e) => {
        const m = JSON.parse(e.data);
        if (m.type === 'sdp-answer') await pc.setRemoteDescription(m.data);
        if (m.type === 'ice-candidate') await pc.addIceCandidate(m.data).catch(() => {});
      };
      const send = (type, data) => ws.send(JSON.stringify({ type, roomId: room, data }));
      send('join-room', { role: 'phone', pin });
      send('sdp-offer', { type: 'offer', sdp });
      for (const c of candidates) send('ice-candidate', c);
    }, [signal.url, agent.session.room, agent.session.pin]);
    await page.waitForFunction(() => P.allOpen(), null, { timeout: 20000 });
    const log = agent.out.stderr.slice(fromErr);
    assert.match(log, /Offer arrived before relay creds; buffering until ready\./);
    assert.doesNotMatch(log, /Error handling remote candidate/);
    // The phone's address is known from its candidates, not learnt from its checks.
    assert.match(log, /\[ICE\] selected pair: local=\S+ \(host\/udp\) <-> remote=\S+ \(host\/udp\)/);
  });
});
