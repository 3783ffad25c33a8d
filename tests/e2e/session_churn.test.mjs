// Fifty pairings and rotations on one agent, with bad signaling input mixed
// in: offers and candidates that do not parse, a storm of phone joins, a
// repeated "end-session", a phone that vanishes mid-handshake. Each round
// must still pair, and the agent's threads and descriptors must not grow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startAgentSetup } from './lib/agent_harness.mjs';

const ROUNDS = 50;
let setup;

before(async () => {
  setup = await startAgentSetup();
});
after(async () => { await setup?.close(); });

function resources(pid) {
  return {
    threads: fs.readdirSync(`/proc/${pid}/task`).length,
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
  };
}

// Sends raw signaling frames as the phone of the current room, on a
// WebSocket of its own that joins first.
async function phoneFrames(page, url, room, pin, frames) {
  await page.evaluate(async ([u, r, p, fs]) => {
    const ws = new WebSocket(u);
    await new Promise((ok, no) => { ws.onopen = ok; ws.onerror = no; });
    const joined = new Promise((ok) => { ws.onmessage = (e) => { if (JSON.parse(e.data).type === 'joined') ok(); }; });
    ws.send(JSON.stringify({ type: 'join-room', roomId: r, data: { role: 'phone', pin: p } }));
    await joined;
    for (const f of fs) ws.send(JSON.stringify({ roomId: r, ...f }));
    await new Promise((ok) => setTimeout(ok, 50));
    ws.close();
  }, [url, room, pin, frames]);
}

test(`${ROUNDS} pairings and rotations with bad input mixed in leak no thread or descriptor`, { timeout: 600000 }, async (t) => {
  const { agent, page, signal } = setup;
  const pid = agent.child.pid;
  let baseline;
  for (let round = 0; round < ROUNDS; round++) {
    const { room, pin } = agent.session;
    const fromErr = agent.out.mark('stderr');
    switch (round % 5) {
      case 1: // an offer and a candidate that do not parse
        await phoneFrames(page, signal.url, room, pin, [
          { type: 'sdp-offer', data: { type: 'offer', sdp: 'v=0\r\nnot an offer\r\n' } },
          { type: 'ice-candidate', data: { candidate: 'candidate:garbage', sdpMid: '0', sdpMLineIndex: 0 } },
          { type: 'sdp-offer', data: 'not even an object' },
        ]);
        await agent.out.wait('stderr', /Error handling (remote|buffered) offer: /, 10000, fromErr);
        break;
      case 2: // a storm of joins: each one is a "peer-joined" for the agent
        for (let i = 0; i < 10; i++) await phoneFrames(page, signal.url, room, pin, []);
        break;
      case 3: // a phone that vanishes mid-handshake (answered, not yet connected)
        await page.evaluate(async ([u, r, p]) => {
          await P.pair(u, r, p, ['qor-term-1']);
          while (!P.t.answer) await new Promise((ok) => setTimeout(ok, 5));
          P.close();
        }, [signal.url, room, pin]);
        break;
      default:
        break;
    }
    await setup.pair().catch(async (e) => {
      const state = await page.evaluate(() => [P.pc.iceConnectionState, P.pc.connectionState, JSON.stringify(P.t)].join(" ")).catch(() => "");
      throw new Error(`round ${round}: ${e.message}\n${agent.out.stderr.slice(fromErr).slice(-6000)}\npage: ${state}`);
    });
    if (round % 10 === 0) {
      await page.evaluate((r) => P.send('qor-term-1', JSON.stringify({ type: 'input', payload: `echo round-${r}-ok\r` })), round);
      await page.waitForFunction((r) => P.text('qor-term-1').includes(`round-${r}-ok`), round, { timeout: 15000 });
    }
    if (round % 5 === 4) await doubleEndSession(agent, page);
    else await setup.rotate();
    if (round === 9) baseline = resources(pid);
  }
  // Let the last closes settle, then compare with the warmed-up baseline.
  let now;
  for (let i = 0; i < 50; i++) {
    now = resources(pid);
    if (now.threads <= baseline.threads + 2 && now.fds <= baseline.fds + 4) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  t.diagnostic(`after round 10: ${JSON.stringify(baseline)}, at the end: ${JSON.stringify(now)}`);
  assert.ok(now.threads <= baseline.threads + 2, `threads ${baseline.threads} → ${now.threads}`);
  assert.ok(now.fds <= baseline.fds + 4, `descriptors ${baseline.fds} → ${now.fds}`);
  assert.equal(agent.child.exitCode, null, 'agent still running');
});

// "end-session" twice in a row: the agent rotates once or twice (the second
// may still reach the old room before the agent has left it), and then
// waits in its newest room.
async function doubleEndSession(agent, page) {
  const fromOut = agent.out.mark('stdout');
  await page.evaluate(() => {
    for (let i = 0; i < 2; i++) P.ws.send(JSON.stringify({ type: 'end-session', roomId: '' }));
  });
  await agent.out.wait('stdout', /Session: (qor-\d+)   PIN: (\d{4})/, 20000, fromOut);
  await new Promise((r) => setTimeout(r, 500));  // room for a second rotation to start
  await agent.out.wait('stderr', /\[status\] Waiting for Mobile Device\.\.\.(?![\s\S]*Manual Refresh Triggered)/, 20000);
  const sessions = [...agent.out.stdout.slice(fromOut).matchAll(/Session: (qor-\d+)   PIN: (\d{4})/g)];
  assert.ok(sessions.length >= 1 && sessions.length <= 2, `${sessions.length} rotations`);
  const [, room, pin] = sessions.at(-1);
  await page.evaluate(() => P.close());
  await setup.roomReady(room);
  agent.session = { room, pin };
}
