// What a misbehaving or hostile peer can do to our transport: a forged DTLS
// fingerprint, malformed offers and candidates, an oversized label, a flood
// of channels, garbage datagrams on the ICE ports and a sender that never
// waits. Each must give a clear error or a closed channel or connection,
// never a crash or unbounded memory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import crypto from 'node:crypto';
import { startPeerAndPage, connect, offerAndAnswer, pageWait } from './lib/webrtc_harness.mjs';

let peer, browser, page;
before(async () => ({ peer, browser, page } = await startPeerAndPage()));
after(async () => {
  await browser?.close();
  await peer?.stop();
});

async function alive() {
  await peer.stats();
  assert.equal(peer.exited, null);
}

test('a forged fingerprint in the offer is refused in the DTLS handshake', async () => {
  const forge = (sdp) => sdp.replace(/(a=fingerprint:sha-256 )([0-9A-F:]+)/, (m, p, fp) =>
    p + fp.slice(0, -1) + (fp.at(-1) === '0' ? '1' : '0'));
  const r = await offerAndAnswer(peer, page, { channels: [{ label: 'rec' }], mutateOffer: forge });
  assert.equal(r.error, undefined);
  const ev = await peer.waitFor((e) => e.ev === 'state' && e.id === r.id && ['failed', 'closed', 'connected'].includes(e.state), 10000, 'refusal');
  assert.ok(['failed', 'closed'].includes(ev.state), ev.state);
  assert.ok(!peer.events.some((e) => e.id === r.id && e.ev === 'channel'));
  // The log comes on stderr, which may trail the state event on stdout.
  for (let i = 0; i < 250 && !/fingerprint/.test(peer.log.join('')); i++) await new Promise((r) => setTimeout(r, 20));
  assert.match(peer.log.join(''), /fingerprint/);
  // The browser never gets a usable connection either.
  await pageWait(page, ([i]) => ['failed', 'closed'].includes(T.pcs[i].connectionState) || T.pcs[i].connectionState === 'connecting', [r.id]);
  assert.notEqual(await page.evaluate((i) => T.chans[i + '/rec'].readyState, r.id), 'open');
  peer.send({ cmd: 'close', id: r.id });
});

test('malformed offers and candidates are refused with a clear error', async () => {
  const base = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    pc.createDataChannel('x');
    const o = await pc.createOffer();
    pc.close();
    return o.sdp;
  });
  const cases = [
    ['no data-channel m-line', (s) => s.replace(/m=application[^\r\n]*/, 'm=audio 9 UDP/TLS/RTP/SAVPF 111'), /no data-channel m-line/],
    ['no fingerprint', (s) => s.replace(/a=fingerprint:[^\r\n]*\r\n/g, ''), /no DTLS fingerprint/],
    ['malformed fingerprint', (s) => s.replace(/(a=fingerprint:sha-256 )[^\r\n]*/, '$1ZZ:00'), /bad DTLS fingerprint/],
    ['unknown fingerprint hash', (s) => s.replace(/a=fingerprint:sha-256/, 'a=fingerprint:md5'), /bad DTLS fingerprint/],
    ['active setup role', (s) => s.replace(/a=setup:actpass/, 'a=setup:active'), /setup role/],
    ['short ICE password', (s) => s.replace(/a=ice-pwd:[^\r\n]*/, 'a=ice-pwd:short'), /ICE credentials/],
    ['no ICE credentials', (s) => s.replace(/a=ice-(ufrag|pwd):[^\r\n]*\r\n/g, ''), /no ICE credentials/],
    ['absurd max-message-size', (s) => s.replace(/a=max-message-size:\d+/, 'a=max-message-size:99999999999999999999999'), /max-message-size/],
    ['absurd sctp-port', (s) => s.replace(/a=sctp-port:\d+/, 'a=sctp-port:700000'), /sctp-port/],
    ['huge offer', (s) => s + ('a=x-filler:' + 'y'.repeat(1000) + '\r\n').repeat(200), /too large/],
    ['not SDP', () => 'hello world', /not an SDP document/],
    ['binary garbage', () => crypto.randomBytes(300).toString('latin1'), /SDP/],
  ];
  for (const [name, mutate, want] of cases) {
    const id = `bad-${name.replace(/ /g, '-')}`;
    peer.send({ cmd: 'new', id });
    await peer.waitFor((e) => e.id === id && e.ev === 'created');
    peer.send({ cmd: 'offer', id, sdp: mutate(base) });
    const ev = await peer.waitFor((e) => e.id === id && (e.ev === 'answer' || e.ev === 'error'), 5000, name);
    assert.equal(ev.ev, 'error', `${name}: accepted`);
    assert.match(ev.message, want, name);
    // A candidate before any offer was applied is refused too.
    peer.send({ cmd: 'candidate', id, candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host', sdpMid: '0' });
    const ce = await peer.waitFor((e) => e.id === id && e.ev === 'error' && e.op === 'candidate');
    assert.match(ce.message, /remote description/);
    peer.send({ cmd: 'close', id });
  }
  // The unmodified offer is accepted, and bad candidates get errors.
  peer.send({ cmd: 'new', id: 'good' });
  await peer.waitFor((e) => e.id === 'good' && e.ev === 'created');
  peer.send({ cmd: 'offer', id: 'good', sdp: base });
  const ok = await peer.waitFor((e) => e.id === 'good' && (e.ev === 'answer' || e.ev === 'error'));
  assert.equal(ok.ev, 'answer', ok.message);
  assert.match(ok.sdp, /a=setup:active/);
  assert.match(ok.sdp, /a=max-message-size:262144/);
  for (const c of ['garbage', 'candidate:nonsense', 'candidate:1 1 udp 1 not-an-ip 9 typ host', 'candidate:' + 'x'.repeat(5000)]) {
    peer.send({ cmd: 'candidate', id: 'good', candidate: c, sdpMid: '0' });
    const e = await peer.next((e) => e.id === 'good' && e.ev === 'error' && e.op === 'candidate');
    assert.ok(e.message.length > 0);
  }
  peer.send({ cmd: 'close', id: 'good' });
  await alive();
});

test('a 65 535-byte label is refused by closing that channel only', async () => {
  const id = await connect(peer, page, { channels: [{ label: 'rec' }] });
  await page.evaluate((i) => T.open(i, 'L'.repeat(65535), {}), id);
  await pageWait(page, ([k]) => T.closed[k], [`${id}/${'L'.repeat(65535)}`], 10000);
  assert.ok(!peer.events.some((e) => e.id === id && e.ev === 'channel' && e.labelBytes === 65535));
  await page.evaluate((k) => T.chans[k].send('still here'), `${id}/rec`);
  await peer.waitFor((e) => e.id === id && e.ev === 'message' && e.label === 'rec', 5000);
  peer.send({ cmd: 'close', id });
});

test('a peer opening 1000 channels gets at most the channel limit, and the connection survives', async () => {
  const id = await connect(peer, page, { channels: [{ label: 'echo' }] });
  await page.evaluate((i) => {
    for (let n = 0; n < 1000; n++) { try { T.open(i, 'many' + n, {}); } catch { /* the browser's own stream limit */ } }
  }, id);
  // Every channel on a stream the association negotiated (1024 each way)
  // ends up open or refused; the browser keeps channels on streams beyond
  // that waiting, as SCTP drops their messages. A refused channel may stay
  // "closing" in the browser when its own reset of a stream crosses ours.
  // Chromium shows a channel as open as soon as it has sent its open
  // request, so refused ones count as open until our reset reaches it.
  await pageWait(page, ([i]) => {
    const mine = Object.entries(T.chans).filter(([k, c]) => k.startsWith(i + '/many') && c.id < 1024);
    return mine.every(([, c]) => c.readyState !== 'connecting') &&
      mine.filter(([, c]) => c.readyState === 'open').length <= 256;
  }, [id], 30000);
  assert.equal(await page.evaluate((i) => Object.entries(T.chans).filter(([k, c]) => k.startsWith(i + '/many') && c.id >= 1024 && c.readyState === 'open').length, id), 0);
  const open = await page.evaluate((i) => Object.entries(T.chans).filter(([k, c]) => k.startsWith(i + '/many') && c.readyState === 'open').length, id);
  const accepted = peer.events.filter((e) => e.id === id && e.ev === 'channel').length;
  assert.ok(accepted <= 256, `accepted ${accepted}`);
  assert.ok(open <= 256, `page has ${open} open`);
  assert.ok(open > 100, `page has only ${open} open`);
  await page.evaluate((k) => T.chans[k].send('ping'), `${id}/echo`);
  await pageWait(page, ([k]) => T.received[k].length > 0, [`${id}/echo`], 10000);
  peer.send({ cmd: 'close', id });
  await alive();
});

test('garbage datagrams on the ICE ports change nothing', async () => {
  const id = await connect(peer, page, { channels: [{ label: 'echo' }] });
  // Every UDP candidate of ours: the selected pair may be on any local
  // address, and its socket is the one that must see the strangers.
  const targets = peer.events.filter((e) => e.id === id && e.ev === 'candidate')
    .map((e) => e.candidate.split(' '))
    .filter((f) => f[2].toLowerCase() === 'udp')
    .map((f) => ({ address: f[4], port: Number(f[5]) }));
  assert.ok(targets.length > 0);
  // Our own listener on the peer's stderr: the harness's log keeps only a
  // window, which earlier tests' lines can fill.
  let stderr = '';
  const onStderr = (d) => { stderr += d.toString(); };
  peer.child.stderr.on('data', onStderr);
  // Strangers' datagrams get no answer; a send that fails (an address this
  // socket cannot reach) is just one fewer.
  const socks = {};
  const sockFor = (address) => {
    const v = address.includes(':') ? 6 : 4;
    if (!socks[v]) socks[v] = dgram.createSocket(`udp${v}`).on('error', () => {});
    return socks[v];
  };
  for (let i = 0; i < 2000; i++) {
    const b = crypto.randomBytes(1 + (i % 1200));
    if (i % 3 === 0) b[0] = 20 + (i % 44);  // looks like a DTLS record
    if (i % 3 === 1) b[0] = 0;               // looks like STUN
    for (const t of targets) sockFor(t.address).send(b, t.port, t.address, () => {});
  }
  await new Promise((r) => setTimeout(r, 200));
  for (const s of Object.values(socks)) s.close();
  await page.evaluate((k) => T.chans[k].send('after garbage'), `${id}/echo`);
  await pageWait(page, ([k]) => T.received[k].length > 0, [`${id}/echo`], 10000);
  assert.equal(peer.events.filter((e) => e.id === id && e.ev === 'state').at(-1).state, 'connected');
  // A stranger's datagram hands the socket back to libnice; a few seconds
  // later the direct reader reads it again (taking it back, or on a pair
  // that libnice selected meanwhile) rather than leaving the connection on
  // the slow path.
  const readingAgain = () => {
    const back = stderr.lastIndexOf('socket is back with libnice');
    return back >= 0 && stderr.indexOf("reading the selected pair's socket directly", back) > back;
  };
  for (let waited = 0; waited < 15000 && !(waited >= 4000 && readingAgain()); waited += 100)
    await new Promise((r) => setTimeout(r, 100));
  peer.child.stderr.off('data', onStderr);
  assert.ok(readingAgain(), `the reader did not come back:\n${stderr}`);
  await page.evaluate((k) => T.chans[k].send('after the return'), `${id}/echo`);
  await pageWait(page, ([k]) => T.received[k].length > 1, [`${id}/echo`], 10000);
  peer.send({ cmd: 'close', id });
});

test('a sender that never waits is stopped by the queue limit', async () => {
  const id = await connect(peer, page, { channels: [{ label: 'rec' }] });
  // The page drops what it receives, so only our side holds memory.
  await page.evaluate((k) => { T.chans[k].onmessage = null; }, `${id}/rec`);
  peer.send({ cmd: 'flood', id, label: 'rec', size: 65536 });
  const ev = await peer.waitFor((e) => e.id === id && e.ev === 'flooded', 30000);
  assert.match(ev.message, /send queue is full/);
  // Our queue stops at 16 MiB; SCTP holds 1 MiB more, and acknowledgements
  // not yet processed by the event thread may still count for a moment.
  assert.ok(ev.peak <= 20 * 1024 * 1024, `buffered peaked at ${ev.peak}`);
  peer.send({ cmd: 'close', id });
  await alive();
});
