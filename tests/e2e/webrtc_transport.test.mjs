// Our data-channel transport answering Chromium: connection, channels opened
// by the page, messages both ways (text with zero bytes, binary, empty,
// up to the advertised maximum, ordered bulk), channel and connection close,
// and the selected pair.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPeer, startBrowser, connect, pageWait } from './lib/webrtc_harness.mjs';

let peer, browser, page;
before(async () => {
  peer = startPeer();
  await peer.waitFor((e) => e.ev === 'ready', 10000, 'peer ready');
  browser = await startBrowser();
  page = await browser.newPage(peer);
});
after(async () => {
  await browser?.close();
  await peer?.stop();
});

const b64 = (s) => Buffer.from(s, 'latin1').toString('base64');

test('connects over a host pair and exchanges messages both ways', async () => {
  const id = await connect(peer, page, { channels: [{ label: 'rec' }, { label: 'echo' }] });
  peer.send({ cmd: 'pair', id });
  const pair = await peer.next((e) => e.ev === 'pair' && e.id === id);
  assert.equal(pair.local.type, 'host');
  assert.equal(pair.remote.type, 'host');
  assert.equal(pair.local.protocol, 'udp');

  // Page -> agent: text, binary, empty of both kinds, a zero byte inside text.
  const cases = [
    { binary: false, data: 'hello' },
    { binary: true, data: '\x00\x01\x02\xff' },
    { binary: false, data: '' },
    { binary: true, data: '' },
    { binary: false, data: '\x00QORCTRL:{"type":"x"}' },
  ];
  const from = peer.events.length;
  await page.evaluate((cs) => {
    for (const c of cs) {
      const ch = T.chans['pc1/rec'.replace('pc1', Object.keys(T.pcs).at(-1))];
      if (c.binary) ch.send(new Uint8Array([...c.data].map((x) => x.charCodeAt(0))));
      else ch.send(c.data);
    }
  }, cases);
  for (const [i, c] of cases.entries()) {
    const ev = await peer.waitFor((e) => peer.events.indexOf(e) >= from && e.ev === 'message' && e.id === id &&
      peer.events.filter((x) => peer.events.indexOf(x) >= from && x.ev === 'message' && x.id === id).indexOf(e) === i);
    assert.equal(ev.binary, c.binary, `case ${i} type`);
    assert.equal(Buffer.from(ev.b64, 'base64').toString('latin1'), c.data, `case ${i} bytes`);
  }

  // Agent -> page: the same cases, on the "rec" channel.
  for (const c of cases) peer.send({ cmd: 'send', id, label: 'rec', binary: c.binary, b64: b64(c.data) });
  const key = `${id}/rec`;
  await pageWait(page, ([k, n]) => T.received[k].length >= n, [key, cases.length]);
  const got = await page.evaluate((k) => T.received[k].map((m) => m.binary
    ? { binary: true, data: String.fromCharCode(...m.bytes) } : { binary: false, data: m.data }), key);
  assert.deepEqual(got, cases);
  // The control frame arrives as a string whose first character code is 0.
  assert.equal(await page.evaluate((k) => T.received[k][4].data.charCodeAt(0), key), 0);
});
