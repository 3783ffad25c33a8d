// Relay-only connections through Debian's coturn on 127.0.0.1: the forced
// relay policy connects through TURN over UDP and TCP and reports a relay
// pair; a wrong password never connects and ends as "failed" within the
// guest profile's time; the credential never reaches the log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { startPeer, startBrowser, connect, offerAndAnswer, tmpDir } from './lib/webrtc_harness.mjs';
import { waitForTcp } from './lib/turn_server.mjs';

const USER = 'vantrel';
const PASSWORD = 'relay-secret-7f3a9c';
let turn, turnPort, tlsPort, peer, browser, page;

before(async () => {
  // A throwaway certificate for the TLS listener.
  const dir = tmpDir('vantrel-turn-');
  const cert = path.join(dir, 'cert.pem'), key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1'], { stdio: 'ignore' });
  turnPort = 20000 + Math.floor(Math.random() * 20000);
  tlsPort = turnPort + 201;
  turn = spawn('turnserver', ['-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1',
    `--listening-port=${turnPort}`, `--tls-listening-port=${tlsPort}`,
    `--min-port=${turnPort + 1}`, `--max-port=${turnPort + 200}`, `--cert=${cert}`, `--pkey=${key}`,
    '--lt-cred-mech', `--user=${USER}:${PASSWORD}`, '--realm=vantrel.test', '--allow-loopback-peers',
    '--no-dtls', '--no-cli', '--log-file=stdout', '--simple-log'], { stdio: 'ignore' });
  await waitForTcp(turnPort, 10000);
  await waitForTcp(tlsPort, 10000);
  peer = startPeer();
  await peer.waitFor((e) => e.ev === 'ready', 10000, 'peer ready');
  browser = await startBrowser();
  page = await browser.newPage(peer);
});
after(async () => {
  await browser?.close();
  await peer?.stop();
  turn?.kill('SIGTERM');
});

// "udp by name" goes through the name lookup before gathering.
for (const transport of ['udp', 'tcp', 'tls', 'udp by name']) {
  test(`forced relay connects through TURN over ${transport} and reports a relay pair`, async () => {
    const url = transport === 'tls' ? `turns:127.0.0.1:${tlsPort}`
      : transport === 'udp by name' ? `turn:localhost:${turnPort}`
        : `turn:127.0.0.1:${turnPort}` + (transport === 'tcp' ? '?transport=tcp' : '');
    const id = await connect(peer, page, {
      policy: 'relay', profile: 'guest', channels: [{ label: 'echo' }],
      iceServers: [{ urls: [url], username: USER, credential: PASSWORD }],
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
    iceServers: [{ urls: [`turn:127.0.0.1:${turnPort}`], username: USER, credential: 'wrong-password' }],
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
  assert.ok(!log.includes(PASSWORD) && !log.includes('wrong-password'));
});
