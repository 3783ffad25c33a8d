// Relay-only connections through Debian's coturn on 127.0.0.1: the forced
// relay policy connects through TURN over UDP, TCP and TLS and reports a
// relay pair; a wrong password never connects and ends as "failed" within the
// guest profile's time; the credential never reaches the log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPeerAndPage, connect, offerAndAnswer } from './lib/webrtc_harness.mjs';
import { startTurn } from './lib/turn_server.mjs';

let turn, peer, browser, page;

before(async () => {
  turn = await startTurn({ tls: true });
  ({ peer, browser, page } = await startPeerAndPage());
});
after(async () => {
  await browser?.close();
  await peer?.stop();
  turn?.stop();
});

// "udp by name" goes through the name lookup before gathering.
for (const transport of ['udp', 'tcp', 'tls', 'udp by name']) {
  test(`forced relay connects through TURN over ${transport} and reports a relay pair`, async () => {
    const url = transport === 'udp by name' ? `turn:localhost:${turn.port}` : turn.url(transport);
    const id = await connect(peer, page, {
      policy: 'relay', profile: 'guest', channels: [{ label: 'echo' }],
      iceServers: [{ urls: [url], username: turn.user, credential: turn.password }],
    });
    peer.send({ cmd: 'pair', id });
    const pair = await peer.next((e) => e.ev === 'pair' && e.id === id);
    assert.equal(pair.local.type, 'relay');
    // Every local candidate we trickled was a relay candidate.
    const cands = peer.events.filter((e) => e.ev === 'candidate' && e.id === id);
    assert.ok(cands.length > 0);
    for (const c of cands) assert.match(c.candidate, / typ relay /);
    // Data flows through the relay.
    await page.evaluate((k) => T.chans[k].send('through the relay'), `${id}/echo`);
    await page.waitForFunction((k) => T.received[k].length > 0, `${id}/echo`, { timeout: 10000 });
    assert.equal(await page.evaluate((k) => T.received[k][0].data, `${id}/echo`), 'through the relay');
    peer.send({ cmd: 'close', id });
  });
}

test('a wrong TURN password never connects and is reported as failed in time', async () => {
  const t0 = Date.now();
  const r = await offerAndAnswer(peer, page, {
    policy: 'relay', profile: 'guest', channels: [{ label: 'rec' }],
    iceServers: [{ urls: [turn.url('udp')], username: turn.user, credential: 'wrong-password' }],
  });
  assert.equal(r.error, undefined);
  await peer.waitFor((e) => e.ev === 'state' && e.id === r.id && e.state === 'failed', 16000, 'failed');
  const elapsed = Date.now() - t0;
  assert.ok(elapsed <= 14500, `failed after ${elapsed} ms`);
  const states = peer.events.filter((e) => e.ev === 'state' && e.id === r.id).map((e) => e.state);
  assert.ok(!states.includes('connected'), states.join(','));
  assert.equal(peer.events.filter((e) => e.ev === 'candidate' && e.id === r.id).length, 0);
  peer.send({ cmd: 'close', id: r.id });
  await peer.waitFor((e) => e.ev === 'closed' && e.id === r.id);
  // Neither credential appears in our log.
  const log = peer.log.join('');
  assert.ok(!log.includes(turn.password) && !log.includes('wrong-password'));
});
