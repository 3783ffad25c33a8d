// Our data-channel transport answering Chromium: connection, channels opened
// by the page, messages both ways (text with zero bytes, binary, empty,
// up to the advertised maximum, ordered bulk), channel and connection close,
// the selected pair, and loss of the browser.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import { startPeerAndPage, startBrowser, connect, pageWait } from './lib/webrtc_harness.mjs';

let peer, browser, page;
before(async () => ({ peer, browser, page } = await startPeerAndPage()));
after(async () => {
  await browser?.close();
  await peer?.stop();
});

const b64 = (s) => Buffer.from(s, 'latin1').toString('base64');
const messagesOf = (id, label, from) =>
  peer.events.slice(from).filter((e) => e.ev === 'message' && e.id === id && e.label === label);

test('connects over a host pair and exchanges small messages both ways', async () => {
  const id = await connect(peer, page, { channels: [{ label: 'rec' }] });
  peer.send({ cmd: 'pair', id });
  const pair = await peer.next((e) => e.ev === 'pair' && e.id === id);
  assert.equal(pair.local.type, 'host');
  assert.equal(pair.remote.type, 'host');
  assert.equal(pair.local.protocol, 'udp');
  assert.ok(pair.local.address && pair.remote.address);
  // Chromium picks an AEAD suite, so our own record layer carries the data.
  assert.match(peer.log.join(''), /\]: DTLS is up; its records are sealed and opened here/);

  // Text, binary, empty of both kinds, and the control-frame shape: a text
  // message that starts with a zero byte.
  const cases = [
    { binary: false, data: 'hello' },
    { binary: true, data: '\x00\x01\x02\xff' },
    { binary: false, data: '' },
    { binary: true, data: '' },
    { binary: false, data: '\x00QORCTRL:{"type":"x"}' },
    { binary: false, data: 'caf\xc3\xa9 \x00 end' },
  ];
  const key = `${id}/rec`;
  const from = peer.events.length;
  await page.evaluate(([k, cs]) => {
    for (const c of cs) {
      const bytes = new Uint8Array([...c.data].map((x) => x.charCodeAt(0)));
      T.chans[k].send(c.binary ? bytes : new TextDecoder().decode(bytes));
    }
  }, [key, cases]);
  await peer.waitFor(() => messagesOf(id, 'rec', from).length >= cases.length, 10000, 'page messages');
  const got = messagesOf(id, 'rec', from).map((e) => ({ binary: e.binary, data: Buffer.from(e.b64, 'base64').toString('latin1') }));
  assert.deepEqual(got, cases);

  for (const c of cases) peer.send({ cmd: 'send', id, label: 'rec', binary: c.binary, b64: b64(c.data) });
  await pageWait(page, ([k, n]) => T.received[k].length >= n, [key, cases.length]);
  const back = await page.evaluate((k) => T.received[k].map((m) => m.binary
    ? { binary: true, data: String.fromCharCode(...m.bytes) }
    : { binary: false, data: String.fromCharCode(...new TextEncoder().encode(m.data)) }), key);
  assert.deepEqual(back, cases);
  assert.equal(await page.evaluate((k) => T.received[k][4].data.charCodeAt(0), key), 0);
});

test('carries 64 KiB and 256 KiB messages whole in both directions and refuses larger ones', async () => {
  const id = await connect(peer, page, { channels: [{ label: 'rec' }] });
  const key = `${id}/rec`;
  const sizes = [65536, 262144];
  const from = peer.events.length;
  await page.evaluate(([k, ss]) => { for (const n of ss) T.chans[k].send(T.pattern(n)); }, [key, sizes]);
  await peer.waitFor(() => messagesOf(id, 'rec', from).length >= sizes.length, 20000, 'large messages');
  const expectFnv = await page.evaluate((ss) => ss.map((n) => T.fnv(T.pattern(n))), sizes);
  assert.deepEqual(messagesOf(id, 'rec', from).map((e) => [e.size, e.fnv]), sizes.map((n, i) => [n, expectFnv[i]]));

  for (const n of sizes) peer.send({ cmd: 'send', id, label: 'rec', binary: true, patternSize: n });
  await pageWait(page, ([k, n]) => T.received[k].length >= n, [key, sizes.length], 20000);
  const back = await page.evaluate((k) => T.received[k].map((m) => [m.bytes.length, T.fnv(m.bytes)]), key);
  assert.deepEqual(back, sizes.map((n, i) => [n, expectFnv[i]]));

  // One byte over what the page accepts: our send refuses it.
  peer.send({ cmd: 'send', id, label: 'rec', binary: true, patternSize: 262145 });
  const err = await peer.next((e) => e.ev === 'error' && e.id === id && e.op === 'send');
  assert.match(err.message, /larger than the peer accepts/);
});

test('delivers 10 000 messages in order through an echo channel', async () => {
  const id = await connect(peer, page, { channels: [{ label: 'echo' }] });
  const key = `${id}/echo`;
  await page.evaluate((k) => { for (let i = 0; i < 10000; i++) T.chans[k].send('m' + i); }, key);
  await pageWait(page, ([k]) => T.received[k].length >= 10000, [key], 60000);
  const bad = await page.evaluate((k) => T.received[k].findIndex((m, i) => m.data !== 'm' + i), key);
  assert.equal(bad, -1);
});

test('a channel closes from either side and its stream id is reused', async () => {
  const id = await connect(peer, page, { channels: [{ label: 'rec' }, { label: 'rec2' }] });
  // Page closes: our side reports close.
  await page.evaluate((k) => T.chans[k].close(), `${id}/rec`);
  await peer.waitFor((e) => e.ev === 'close' && e.id === id && e.label === 'rec', 5000, 'close of rec');
  // We close: the page sees onclose.
  peer.send({ cmd: 'closeChannel', id, label: 'rec2' });
  await pageWait(page, ([k]) => T.closed[k], [`${id}/rec2`], 5000);
  await peer.waitFor((e) => e.ev === 'close' && e.id === id && e.label === 'rec2', 5000, 'close of rec2');
  // A new channel on the same connection (the page reuses the freed id) works.
  const from = peer.events.length;
  await page.evaluate((i) => T.open(i, 'rec3', {}), id);
  await pageWait(page, ([k]) => T.chans[k].readyState === 'open', [`${id}/rec3`]);
  await page.evaluate((k) => T.chans[k].send('after reuse'), `${id}/rec3`);
  const ev = await peer.waitFor((e) => peer.events.indexOf(e) >= from && e.ev === 'message' && e.label === 'rec3' && e.id === id);
  assert.equal(Buffer.from(ev.b64, 'base64').toString(), 'after reuse');
  const opened = peer.events.find((e) => e.ev === 'channel' && e.id === id && e.label === 'rec3');
  const first = peer.events.find((e) => e.ev === 'channel' && e.id === id && e.label === 'rec');
  assert.equal(opened.stream, first.stream);
});

test("the page's pc.close() is reported as closed within a second", async () => {
  const id = await connect(peer, page, { channels: [{ label: 'rec' }] });
  const t0 = Date.now();
  await page.evaluate((i) => T.pcs[i].close(), id);
  const ev = await peer.waitFor((e) => e.ev === 'state' && e.id === id && e.state === 'closed', 5000, 'closed');
  assert.ok(Date.now() - t0 < 1000, `closed after ${Date.now() - t0} ms`);
  assert.ok(peer.events.some((e) => e.ev === 'close' && e.id === id && e.label === 'rec'));
  // Nothing else is reported for this connection after "closed".
  peer.send({ cmd: 'close', id });
  await peer.waitFor((e) => e.ev === 'closed' && e.id === id);
  assert.equal(peer.events.filter((e) => e.id === id && e.ev === 'state' && e.t > ev.t).length, 0);
});

test('our Close() returns promptly and the page sees the connection end', async () => {
  const id = await connect(peer, page, { channels: [{ label: 'rec' }] });
  const before = peer.events.length;
  peer.send({ cmd: 'close', id });
  const closed = await peer.waitFor((e) => e.ev === 'closed' && e.id === id);
  assert.ok(closed.ms < 500, `Close took ${closed.ms} ms`);
  await pageWait(page, ([k]) => T.closed[k], [`${id}/rec`], 5000);
  // No callback of the closed connection fires afterwards.
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(peer.events.slice(before).filter((e) => e.id === id && e.ev !== 'closed'), []);
});

test('an idle connection stays connected across several disconnected time-outs', async () => {
  const count = (line) => peer.log.join('').split(line).length - 1;
  const directReads = () => count("]: reading the selected pair's socket directly");
  const handbacks = () => count("socket is back with libnice");
  const readsBefore = directReads();
  const id = await connect(peer, page, { profile: 'guest', channels: [{ label: 'rec' }] });
  // Once DTLS is up, the peer reads the pair's socket itself and answers the
  // browser's connectivity checks there: the browser must keep getting
  // answers, or it would stop sending on the pair.
  const answered = () => page.evaluate(async (k) => {
    const stats = await T.pcs[k].getStats();
    let pair;
    stats.forEach((s) => { if (s.type === 'transport') pair = stats.get(s.selectedCandidatePairId); });
    return pair.responsesReceived;
  }, id);
  for (let i = 0; i < 100 && directReads() === readsBefore; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(directReads(), readsBefore + 1, 'the peer reads the pair directly');
  const answeredBefore = await answered();
  const handbacksBefore = handbacks();
  // Heartbeats keep a link without traffic talking; three guest
  // disconnected time-outs (4 s) pass without a state change.
  await new Promise((r) => setTimeout(r, 12500));
  // The browser may use another of its pairs than ours; the reader takes its
  // datagrams and hands the socket to libnice at most once for a nomination
  // there, rather than back and forth.
  assert.ok(handbacks() - handbacksBefore <= 1, `${handbacks() - handbacksBefore} hand-backs`);
  const states = peer.events.filter((e) => e.ev === 'state' && e.id === id).map((e) => e.state);
  assert.deepEqual(states, ['connecting', 'connected']);
  const answeredAfter = await answered();
  assert.ok(answeredAfter > answeredBefore, `checks answered: ${answeredBefore} then ${answeredAfter}`);
  assert.equal(await page.evaluate((k) => T.pcs[k].iceConnectionState, id), 'connected');
  await page.evaluate((k) => T.chans[k].send('still there'), `${id}/rec`);
  await peer.waitFor((e) => e.ev === 'message' && e.id === id, 5000);
  peer.send({ cmd: 'close', id });
});

test('a killed browser gives disconnected, then failed, within the guest times, though forged records keep coming from its address', async () => {
  const other = await startBrowser();
  let forger;
  let timer;
  try {
    const p = await other.newPage(peer);
    const id = await connect(peer, p, { profile: 'guest', channels: [{ label: 'rec' }] });
    peer.send({ cmd: 'pair', id });
    const pair = await peer.next((e) => e.ev === 'pair' && e.id === id);
    const t0 = Date.now();
    other.kill();
    // Once the browser is gone its port is free: datagrams shaped like its
    // application-data records, but not sealed with its keys, are sent from
    // there. They must not count as signs of life.
    const family = pair.remote.address.includes(':') ? 'udp6' : 'udp4';
    for (let i = 0; !forger && i < 50; i++) {
      const s = dgram.createSocket(family);
      const bound = await new Promise((resolve) => {
        s.once('error', () => resolve(false));
        s.bind(pair.remote.port, pair.remote.address, () => resolve(true));
      });
      if (bound) forger = s.on('error', () => {});
      else { s.close(); await new Promise((r) => setTimeout(r, 100)); }
    }
    assert.ok(forger, `bound ${pair.remote.address}:${pair.remote.port}`);
    let seq = 1000000;
    timer = setInterval(() => {
      const header = Buffer.from([0x17, 0xfe, 0xfd, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 40]);
      header.writeUIntBE(seq++, 5, 6);
      forger.send(Buffer.concat([header, crypto.randomBytes(40)]), pair.local.port, pair.local.address);
    }, 50);
    const disc = await peer.waitFor((e) => e.ev === 'state' && e.id === id && e.state === 'disconnected', 10000, 'disconnected');
    const tDisc = Date.now() - t0;
    const failed = await peer.waitFor((e) => e.ev === 'state' && e.id === id && e.state === 'failed', 15000, 'failed');
    const tFail = Date.now() - t0;
    assert.ok(disc.t < failed.t);
    assert.ok(seq > 1000100, `${seq - 1000000} forged records sent`);
    // Profile: 4 s to disconnected, 12 s to failed, counted from the last packet.
    assert.ok(tDisc >= 3000 && tDisc <= 6000, `disconnected after ${tDisc} ms`);
    assert.ok(tFail >= 11000 && tFail <= 14500, `failed after ${tFail} ms`);
    peer.send({ cmd: 'close', id });
  } finally {
    clearInterval(timer);
    forger?.close();
    await other.close();
  }
});
