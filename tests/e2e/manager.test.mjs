// The peer-connection manager answering Chromium: channel routing by label,
// what each callback slot receives, chunked terminal output as the page sees
// it, control frames, broadcast, proxy and file sends, flow control bounds
// and waits that end with their channel or connection, the error texts of
// bad offers and candidates, and the forced relay switch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startPeer, startBrowser, connect, offerAndAnswer, pageWait } from './lib/webrtc_harness.mjs';
import { startTurn } from './lib/turn_server.mjs';

// No STUN server: everything here runs on 127.0.0.1.
const PEER = { binary: 'manager_test_peer', env: { VANTREL_STUN_URL: '' } };
const MiB = 1024 * 1024;

let peer, browser, page, stopped = [];
before(async () => {
  peer = startPeer(PEER);
  await peer.waitFor((e) => e.ev === 'ready', 10000, 'peer ready');
  browser = await startBrowser();
  page = await browser.newPage(peer);
  await page.evaluate(() => {
    window.M = {
      // Every message of a channel as base64 of its bytes (text: UTF-8).
      dump(k) {
        return T.received[k].map((m) => {
          const bytes = m.binary ? m.bytes : new TextEncoder().encode(m.data);
          let s = '';
          for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode(...bytes.subarray(i, i + 8192));
          return { binary: m.binary, b64: btoa(s) };
        });
      },
      // Counts a long run of the peer's pattern ('!' + i % 94) without
      // keeping it, checking every character in place.
      count(k) {
        const st = { bytes: 0, messages: 0, min: Infinity, max: 0, bad: -1, binary: 0 };
        M.counts = M.counts || {};
        M.counts[k] = st;
        T.chans[k].onmessage = (e) => {
          const d = typeof e.data === 'string' ? e.data : new Uint8Array(e.data);
          if (typeof e.data !== 'string') st.binary++;
          const n = d.length;
          for (let i = 0; i < n; i++) {
            const c = typeof d === 'string' ? d.charCodeAt(i) : d[i];
            if (c !== 33 + ((st.bytes + i) % 94) && st.bad < 0) st.bad = st.bytes + i;
          }
          st.bytes += n; st.messages++;
          st.min = Math.min(st.min, n); st.max = Math.max(st.max, n);
        };
      },
    };
  });
});
after(async () => {
  for (const pid of stopped) { try { process.kill(pid, 'SIGCONT'); } catch {} }
  await browser?.close();
  await peer?.stop();
});

let tagN = 0;
// Sends a command and resolves with its result event.
function call(cmd, ms = 10000) {
  const tag = ++tagN;
  peer.send({ ...cmd, tag });
  return peer.waitFor((e) => e.ev === 'result' && e.tag === tag, ms, `${cmd.cmd} result`);
}
const isTerm = (label) => label.startsWith('qor-term-');
const mgrConnect = (channels, opts = {}) =>
  connect(peer, page, { profile: 'owner', peerOpens: isTerm, ...opts, channels: channels.map((c) => (typeof c === 'string' ? { label: c } : c)) });
const b64 = (buf) => Buffer.from(buf).toString('base64');
const dump = async (id, key) => (await page.evaluate((k) => M.dump(k), `${id}/${key}`))
  .map((m) => ({ binary: m.binary, bytes: Buffer.from(m.b64, 'base64') }));
const logLines = (re, from = 0) => peer.events.slice(from).filter((e) => e.ev === 'log' && re.test(e.line)).map((e) => e.line);
const evs = (id, ev, from = 0) => peer.events.slice(from).filter((e) => e.id === id && e.ev === ev);
async function until(fn, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
const terminals = async (id) => { peer.send({ cmd: 'terminals', id }); return (await peer.next((e) => e.ev === 'terminals' && e.id === id)).ids; };

// Chromium's whole process tree, to freeze it as a peer that stops reading.
function chromiumPids() {
  const root = browser.browserServer.process().pid;
  const rows = execFileSync('ps', ['-e', '-o', 'pid=,ppid=']).toString().trim().split('\n').map((l) => l.trim().split(/\s+/).map(Number));
  const pids = [root];
  for (let i = 0; i < pids.length; i++) for (const [p, pp] of rows) if (pp === pids[i]) pids.push(p);
  return pids;
}
const freezeChromium = () => { stopped = chromiumPids(); for (const p of stopped) process.kill(p, 'SIGSTOP'); };
const thawChromium = () => { for (const p of stopped) { try { process.kill(p, 'SIGCONT'); } catch {} } stopped = []; };

test('routes every label kind to its slot, both ways, and ignores the rest', async () => {
  const long = 'qor-term-' + 'L'.repeat(991);  // a 1000-byte label
  const known = [
    { label: 'qor-term-a', key: 'a' }, { label: 'qor-term-', key: 'empty' }, { label: long, key: 'long' },
    { label: 'qor-proxy', key: 'proxy' }, { label: 'qor-file', key: 'file' },
  ];
  const unknown = ['QOR-PROXY', 'qor-filex', 'qor-term', 'Qor-term-b', 'qor-proxy2', 'x'.repeat(1000)]
    .map((label, i) => ({ label, key: `u${i}` }));
  const from = peer.events.length;
  const id = await mgrConnect([...known, ...unknown]);

  // Opening: the empty id and the 991-byte id are ids like any other.
  const opened = evs(id, 'termOpen', from).map((e) => e.term).sort();
  assert.deepEqual(opened, ['', 'L'.repeat(991), 'a'].sort());
  assert.equal(logLines(/^Terminal channel 'qor-term-' is open$/, from).length, 1);
  for (const u of unknown) assert.equal(logLines(/^Ignoring unknown data channel: /, from).filter((l) => l === `Ignoring unknown data channel: ${u.label}`).length, 1, u.label);

  // Every kind of message from the page, on every channel: text, binary,
  // empty of both kinds, and the largest message the page may send.
  const sent = [
    { text: 'hello from KEY' }, { bin: [0, 1, 2, 255] }, { text: '' }, { bin: [] }, { big: 262144 },
  ];
  await page.evaluate(([id, keys, sent]) => {
    for (const k of keys) {
      for (const s of sent) {
        if (s.text !== undefined) T.chans[`${id}/${k}`].send(s.text.replace('KEY', k));
        else if (s.bin) T.chans[`${id}/${k}`].send(new Uint8Array(s.bin));
        else T.chans[`${id}/${k}`].send(T.pattern(s.big));
      }
    }
  }, [id, [...unknown, ...known].map((c) => c.key), sent]);
  const slotEvents = () => peer.events.slice(from).filter((e) => e.id === id && /^(term|proxy|file)Message$/.test(e.ev));
  await peer.waitFor(() => slotEvents().length >= known.length * sent.length, 20000, 'all routed messages');
  const bigFnv = await page.evaluate(() => T.fnv(T.pattern(262144)));
  const text = (e) => (e.b64 !== undefined ? Buffer.from(e.b64, 'base64').toString() : null);
  // Per slot: the five messages in order, sizes and bytes intact.
  const expectOn = (pick, key, flags) => {
    const got = slotEvents().filter(pick);
    assert.deepEqual(got.map((e) => e.size), [`hello from ${key}`.length, 4, 0, 0, 262144], key);
    assert.equal(text(got[0]), `hello from ${key}`);
    assert.equal(got[1].b64, b64([0, 1, 2, 255]));
    assert.equal(got[4].fnv, bigFnv);
    if (flags) assert.deepEqual(got.map((e) => e.isString), flags);
  };
  expectOn((e) => e.ev === 'termMessage' && e.term === 'a', 'a');
  expectOn((e) => e.ev === 'termMessage' && e.term === '', 'empty');
  expectOn((e) => e.ev === 'termMessage' && e.term === 'L'.repeat(991), 'long');
  expectOn((e) => e.ev === 'proxyMessage', 'proxy');
  expectOn((e) => e.ev === 'fileMessage', 'file', [true, false, true, false, false]);
  assert.equal(slotEvents().length, known.length * sent.length, 'nothing from the unknown channels');

  // From the manager: each send lands on its channel only, with its type.
  for (const [cmd, extra] of [['sendTerminal', { term: 'a' }], ['sendTerminal', { term: '' }], ['sendProxy', {}], ['sendFile', {}]]) {
    const r = await call({ cmd, id, ...extra, text: `${cmd}:${extra.term ?? ''}` });
    assert.ok(r.ok, r.message);
  }
  await pageWait(page, ([id]) => ['a', 'empty', 'proxy', 'file'].every((k) => T.received[`${id}/${k}`].length > 0), [id]);
  const got = {};
  for (const c of [...known, ...unknown]) got[c.key] = (await dump(id, c.key)).map((m) => [m.binary, m.bytes.toString()]);
  assert.deepEqual(got, {
    a: [[false, 'sendTerminal:a']], empty: [[false, 'sendTerminal:']], long: [],
    proxy: [[true, 'sendProxy:']], file: [[false, 'sendFile:']],
    ...Object.fromEntries(unknown.map((u) => [u.key, []])),
  });
  peer.send({ cmd: 'close', id });
});

test('a second channel with a known label replaces the first; a terminal close removes its id', async () => {
  const id = await mgrConnect(['qor-term-a', 'qor-proxy', 'qor-term-keep']);
  // Second proxy and second terminal "a"; the page's first messages on them
  // prove our side has registered them before we send.
  const from = peer.events.length;
  await page.evaluate((id) => { T.open(id, 'qor-proxy', {}, 'proxy2'); T.open(id, 'qor-term-a', {}, 'a2'); }, id);
  await pageWait(page, ([id]) => ['proxy2', 'a2'].every((k) => T.chans[`${id}/${k}`].readyState === 'open'), [id]);
  await page.evaluate((id) => { T.chans[`${id}/proxy2`].send('p2'); T.chans[`${id}/a2`].send('a2'); }, id);
  await peer.waitFor(() => evs(id, 'proxyMessage', from).length && evs(id, 'termMessage', from).length, 10000, 'messages on the second channels');
  assert.equal((await call({ cmd: 'sendProxy', id, text: 'to the newest proxy' })).ok, true);
  assert.equal((await call({ cmd: 'sendTerminal', id, term: 'a', text: 'to the newest a' })).ok, true);
  await pageWait(page, ([id]) => T.received[`${id}/proxy2`].length && T.received[`${id}/a2`].length, [id]);
  assert.deepEqual((await dump(id, 'proxy2')).map((m) => m.bytes.toString()), ['to the newest proxy']);
  assert.deepEqual((await dump(id, 'a2')).map((m) => m.bytes.toString()), ['to the newest a']);
  assert.deepEqual(await dump(id, 'qor-proxy'), []);
  assert.deepEqual(await dump(id, 'qor-term-a'), []);

  // The close of the first "a" removes the id, though it now names the
  // second channel; other terminals are untouched.
  await page.evaluate((id) => T.chans[`${id}/qor-term-a`].close(), id);
  await until(async () => !(await terminals(id)).includes('a'), 5000, 'id "a" removed');
  assert.deepEqual(await terminals(id), ['keep']);
  const r = await call({ cmd: 'sendTerminal', id, term: 'a', text: 'x' });
  assert.equal(r.message, 'terminal channel "a" not found');
  // A send that looked "a" up just before the close takes its lock after
  // it: no lock is left behind for the gone id ("keep" has one from above).
  assert.ok((await call({ cmd: 'sendTerminal', id, term: 'keep', text: 'k' })).ok);
  peer.send({ cmd: 'sendLocks', id, term: 'a' });
  assert.equal((await peer.next((e) => e.ev === 'sendLocks' && e.id === id)).count, 1);
  peer.send({ cmd: 'close', id });
});

test('terminal output is cut into messages of at most 8192 bytes at character bounds', async () => {
  const A = (n) => Buffer.alloc(n, 'a');
  const cat = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p) : p)));
  const cont = A(10000); cont.fill(0x80, 8188, 8192);
  const cases = [
    { name: 'empty payload: nothing sent', payload: A(0), cuts: [] },
    { name: '8191 ASCII', payload: A(8191), cuts: [8191] },
    { name: '8192 ASCII', payload: A(8192), cuts: [8192] },
    { name: '8193 ASCII', payload: A(8193), cuts: [8192, 1] },
    { name: 'three-byte character at 8190..8192', payload: cat(A(8190), '€', A(100)), cuts: [8190, 103] },
    { name: 'three-byte character ending at 8191', payload: cat(A(8189), '€', A(10)), cuts: [8192, 10] },
    { name: 'two-byte character at 8191..8192', payload: cat(A(8191), 'é', 'b'), cuts: [8191, 3] },
    { name: 'four-byte character at 8189..8192', payload: cat(A(8189), '😀', A(5)), cuts: [8189, 9] },
    { name: 'four-byte character at 8191..8194', payload: cat(A(8191), '😀', A(5)), cuts: [8191, 9] },
    { name: 'three-byte text over three messages', payload: Buffer.from('€'.repeat(8000)), cuts: [8190, 8190, 7620] },
    { name: 'continuation bytes only at 8188..8191 (not UTF-8)', payload: cont, cuts: [8192, 1808], invalid: true },
    { name: 'short invalid UTF-8', payload: Buffer.from([0x61, 0xff, 0xfe, 0x62]), cuts: [4], invalid: true },
  ];
  const channels = cases.map((_, i) => `qor-term-c${i}`);
  const id = await mgrConnect(channels);
  const from = peer.events.length;
  for (const [i, c] of cases.entries()) {
    const r = await call({ cmd: 'sendTerminal', id, term: `c${i}`, b64: b64(c.payload) });
    assert.ok(r.ok, `${c.name}: ${r.message}`);
    // A marker after each payload shows that nothing else was sent.
    assert.ok((await call({ cmd: 'sendTerminal', id, term: `c${i}`, text: '<end>' })).ok);
  }
  await pageWait(page, ([id, n]) => [...Array(n).keys()].every((i) => T.received[`${id}/qor-term-c${i}`].at(-1)?.data === '<end>'), [id, cases.length]);
  const decoder = new TextDecoder('utf-8', { fatal: true });
  for (const [i, c] of cases.entries()) {
    const got = (await dump(id, `qor-term-c${i}`)).slice(0, -1);
    assert.ok(got.every((m) => !m.binary), `${c.name}: text messages`);
    // Chromium drops a text message that is not UTF-8, so only the valid
    // chunks can be seen; their sizes still show where the cuts fell.
    let at = 0;
    const chunks = c.cuts.map((n) => { const ch = c.payload.subarray(at, at + n); at += n; return ch; });
    assert.equal(at, c.payload.length, `${c.name}: table adds up`);
    const want = chunks.filter((ch) => { try { decoder.decode(ch); return true; } catch { return false; } });
    assert.deepEqual(got.map((m) => m.bytes.length), want.map((w) => w.length), c.name);
    assert.deepEqual(got.map((m) => m.bytes), want, c.name);
    const warnings = logLines(new RegExp(`^Terminal c${i}: WARNING: sending non-UTF-8 payload`), from);
    assert.deepEqual(warnings, c.invalid
      ? [`Terminal c${i}: WARNING: sending non-UTF-8 payload (${c.payload.length} bytes) — the iOS client will drop affected frames`]
      : [], c.name);
  }
  peer.send({ cmd: 'close', id });
});

test('control frames are exact; broadcast reaches every terminal once and nothing else', async () => {
  const id = await mgrConnect(['qor-term-x', 'qor-term-y', 'qor-term-z', 'qor-proxy', 'qor-file']);
  const docs = ['{"type":"replay-done"}', '{"type":"complete","value":"é ✓"}'];
  for (const d of docs) assert.ok((await call({ cmd: 'sendControl', id, term: 'x', text: d })).ok);
  assert.ok((await call({ cmd: 'broadcast', id, text: '{"type":"session-expired"}' })).ok);
  // Markers on every channel, after which nothing else may arrive.
  for (const t of ['x', 'y', 'z']) await call({ cmd: 'sendTerminal', id, term: t, text: '<end>' });
  await call({ cmd: 'sendProxy', id, text: '<end>' });
  await call({ cmd: 'sendFile', id, text: '<end>' });
  await pageWait(page, ([id]) => ['qor-term-x', 'qor-term-y', 'qor-term-z', 'qor-proxy', 'qor-file'].every((k) => T.received[`${id}/${k}`].length), [id]);
  const frame = (json) => Buffer.concat([Buffer.from([0]), Buffer.from('QORCTRL:'), Buffer.from(json)]);
  const bc = frame('{"type":"session-expired"}');
  const x = await dump(id, 'qor-term-x');
  assert.deepEqual(x.map((m) => m.binary), [false, false, false, false]);
  assert.deepEqual(x.map((m) => m.bytes), [frame(docs[0]), frame(docs[1]), bc, Buffer.from('<end>')]);
  assert.equal(x[0].bytes.length, 9 + docs[0].length);
  for (const t of ['y', 'z']) assert.deepEqual((await dump(id, `qor-term-${t}`)).map((m) => m.bytes), [bc, Buffer.from('<end>')]);
  for (const k of ['qor-proxy', 'qor-file']) assert.deepEqual((await dump(id, k)).map((m) => m.bytes.toString()), ['<end>']);

  // Unknown ids, quoted with escapes, for every terminal operation.
  const odd = 'a"b\\c';
  for (const cmd of ['sendControl', 'sendTerminal']) {
    for (const text of ['', 'data']) {
      const r = await call({ cmd, id, term: odd, text });
      assert.equal(r.message, 'terminal channel "a\\"b\\\\c" not found', `${cmd} ${JSON.stringify(text)}`);
    }
  }
  peer.send({ cmd: 'close', id });
});

test('with no terminals a broadcast sends nothing; proxy and file sends wait for their channels', async () => {
  const id = await mgrConnect(['other']);
  assert.deepEqual(await terminals(id), []);
  assert.ok((await call({ cmd: 'broadcast', id, text: '{"type":"session-killed"}' })).ok);
  assert.equal((await call({ cmd: 'sendFile', id, text: '{}' })).message, 'file channel is not initialized');
  assert.equal((await call({ cmd: 'sendProxy', id, text: 'frame' })).message, 'proxy channel is not initialized');

  const from = peer.events.length;
  await page.evaluate((id) => { T.open(id, 'qor-file', {}); T.open(id, 'qor-proxy', {}); }, id);
  await pageWait(page, ([id]) => ['qor-file', 'qor-proxy'].every((k) => T.chans[`${id}/${k}`].readyState === 'open'), [id]);
  await page.evaluate((id) => { T.chans[`${id}/qor-file`].send('{"hi":1}'); T.chans[`${id}/qor-proxy`].send('hi'); }, id);
  await peer.waitFor(() => evs(id, 'fileMessage', from).length && evs(id, 'proxyMessage', from).length, 10000, 'page messages');
  assert.ok((await call({ cmd: 'sendFile', id, text: '{"ok":true}' })).ok);
  assert.ok((await call({ cmd: 'sendProxy', id, text: 'frame' })).ok);
  await pageWait(page, ([id]) => T.received[`${id}/qor-file`].length && T.received[`${id}/qor-proxy`].length, [id]);
  assert.deepEqual((await dump(id, 'qor-file')).map((m) => [m.binary, m.bytes.toString()]), [[false, '{"ok":true}']]);
  assert.deepEqual((await dump(id, 'qor-proxy')).map((m) => [m.binary, m.bytes.toString()]), [[true, 'frame']]);
  assert.deepEqual(await dump(id, 'other'), [], 'the broadcast went nowhere');
  // Past the size the page accepts: the transport's error comes back.
  const big = await call({ cmd: 'sendProxy', id, patternSize: 262145 });
  assert.match(big.message, /larger than the peer accepts/);
  peer.send({ cmd: 'close', id });
});

test('64 MiB of terminal output (and 16 MiB of proxy frames) go out with the buffered amount never above the ceiling plus one message', async () => {
  const id = await mgrConnect(['qor-term-big', 'qor-proxy']);
  await page.evaluate((id) => { M.count(`${id}/qor-term-big`); M.count(`${id}/qor-proxy`); }, id);
  const total = 64 * MiB;
  const term = await call({ cmd: 'sendTerminal', id, term: 'big', patternSize: total, sample: true }, 180000);
  assert.ok(term.ok, term.message);
  assert.ok(term.peakBuffered <= 256 * 1024 + 8192, `terminal buffered peaked at ${term.peakBuffered}`);
  assert.ok(term.peakBuffered > 128 * 1024, `the sampler saw the queue (${term.peakBuffered})`);
  const proxyTotal = 16 * MiB;
  const proxy = await call({ cmd: 'sendProxy', id, patternSize: proxyTotal, frameSize: 16389, sample: true }, 120000);
  assert.ok(proxy.ok, proxy.message);
  assert.ok(proxy.peakBuffered <= MiB + 16389, `proxy buffered peaked at ${proxy.peakBuffered}`);
  await pageWait(page, ([id, total, proxyTotal]) => M.counts[`${id}/qor-term-big`].bytes >= total && M.counts[`${id}/qor-proxy`].bytes >= proxyTotal, [id, total, proxyTotal], 60000);
  const [t, p] = await page.evaluate((id) => [M.counts[`${id}/qor-term-big`], M.counts[`${id}/qor-proxy`]], id);
  assert.deepEqual(t, { bytes: total, messages: total / 8192, min: 8192, max: 8192, bad: -1, binary: 0 });
  assert.deepEqual({ ...p, min: undefined }, { bytes: proxyTotal, messages: Math.ceil(proxyTotal / 16389), max: 16389, bad: -1, binary: p.messages, min: undefined });
  peer.send({ cmd: 'close', id });
});

test('a wait ends when the page closes the channel under a queued payload', async () => {
  const id = await mgrConnect(['qor-term-w', 'qor-term-ok']);
  // The page closes the channel as soon as the payload starts to arrive.
  await page.evaluate((k) => { T.chans[k].onmessage = () => T.chans[k].close(); }, `${id}/qor-term-w`);
  const from = peer.events.length;
  const total = 64 * MiB;
  const r = await call({ cmd: 'sendTerminal', id, term: 'w', patternSize: total, async: true }, 20000);
  assert.equal(r.ok, false);
  assert.match(r.message, /^failed to send chunk: /);
  const [line] = logLines(/^Terminal w: send failed after/, from);
  const left = Number(/after (\d+) byte\(s\) still queued: /.exec(line)?.[1]);
  assert.ok(left > 0 && left < total && left % 8192 === 0, line);
  // The manager goes on: the id is gone, the other terminal still works.
  await until(async () => !(await terminals(id)).includes('w'), 5000, 'id "w" removed');
  assert.ok((await call({ cmd: 'sendTerminal', id, term: 'ok', text: 'still here' })).ok);
  await pageWait(page, ([k]) => T.received[k].length, [`${id}/qor-term-ok`]);
  peer.send({ cmd: 'close', id });
});

test('waits on a peer that stops reading end with Close, and with the connection failing', async () => {
  // Owner profile: Close ends the waits long before any time-out.
  const a = await mgrConnect(['qor-term-f', 'qor-proxy']);
  // Guest profile: no Close; the connection fails after 12 s of silence.
  const b = await mgrConnect(['qor-term-f', 'qor-proxy'], { profile: 'guest' });
  freezeChromium();
  try {
    const sends = {};
    for (const id of [a, b]) {
      sends[id] = [
        call({ cmd: 'sendTerminal', id, term: 'f', patternSize: 64 * MiB, async: true }, 30000),
        call({ cmd: 'sendProxy', id, patternSize: 64 * MiB, frameSize: 16389, async: true }, 30000),
      ];
    }
    // Both senders are parked on full queues.
    for (const id of [a, b]) {
      for (const q of [{ term: 'f' }, { proxy: true }]) {
        const ceiling = q.proxy ? MiB : 256 * 1024;
        await until(async () => { peer.send({ cmd: 'buffered', id, ...q }); return (await peer.next((e) => e.ev === 'buffered' && e.id === id)).amount > ceiling; }, 10000, 'a full queue');
      }
    }
    // Control frames pass a parked payload: no send lock, no wait (the
    // command runs on the peer's only command thread, so a block would hang it).
    assert.ok((await call({ cmd: 'sendControl', id: a, term: 'f', text: '{"type":"replay-done"}' })).ok);
    assert.ok((await call({ cmd: 'broadcast', id: a, text: '{"type":"session-expired"}' })).ok);
    const closed = await call({ cmd: 'close', id: a });
    assert.ok(closed.ok);
    const [ta, pa] = await Promise.all(sends[a]);
    assert.equal(ta.message, 'failed to send chunk: peer connection is closed');
    assert.equal(pa.message, 'peer connection is closed');

    const [tb, pb] = await Promise.all(sends[b]);
    assert.equal(tb.message, 'failed to send chunk: data channel closed while waiting for its queue to drain');
    assert.equal(pb.message, 'data channel closed while waiting for its queue to drain');
    // The channels end just before the connection reports the failure.
    await peer.waitFor((e) => e.ev === 'state' && e.id === b && e.state === 'failed', 5000, 'failed');
    peer.send({ cmd: 'close', id: b });
  } finally {
    thawChromium();
  }
});

test('bad offers and candidates fail with their texts; the same manager then answers a good offer', async () => {
  const id = 'errs';
  peer.send({ cmd: 'new', id, profile: 'owner' });
  await peer.waitFor((e) => e.ev === 'created' && e.id === id);
  peer.send({ cmd: 'relay', id });
  const early = await peer.next((e) => e.ev === 'relay' && e.id === id);
  assert.deepEqual([early.isRelay, early.known], [false, false], 'no pair before an offer');
  const offers = [
    ['not json', 'failed to unmarshal offer: invalid JSON object'],
    ['[]', 'failed to unmarshal offer: invalid JSON object'],
    ['{"type":1,"sdp":"v=0"}', 'failed to unmarshal offer: wrong type of a member'],
    ['{"type":"offer","sdp":7}', 'failed to unmarshal offer: wrong type of a member'],
    ['{"type":"answer","sdp":"v=0"}', 'failed to set remote description: description type is "answer", not "offer"'],
    ['{"sdp":"v=0"}', 'failed to set remote description: description type is "", not "offer"'],
  ];
  for (const [json, text] of offers) assert.equal((await call({ cmd: 'offerJson', id, json })).message, text, json);
  const bad = await call({ cmd: 'offerJson', id, json: '{"type":"offer","sdp":"v=0\\r\\nnot an offer"}' });
  assert.match(bad.message, /^failed to set remote description: ./);
  assert.equal(evs(id, 'answer').length, 0);

  await offerAndAnswer(peer, page, { id, existing: true, channels: [{ label: 'qor-term-t' }] });
  await peer.waitFor((e) => e.id === id && e.ev === 'termOpen', 15000, 'terminal open after a good offer');

  const candidates = [
    ['nope', 'failed to unmarshal candidate: invalid JSON object'],
    ['{"candidate":5}', 'failed to unmarshal candidate: wrong type of a member'],
    ['{"candidate":"c","sdpMLineIndex":"0"}', 'failed to unmarshal candidate: wrong type of a member'],
  ];
  for (const [json, text] of candidates) assert.equal((await call({ cmd: 'candidateJson', id, json })).message, text, json);
  const rejected = await call({ cmd: 'candidateJson', id, json: '{"candidate":"candidate:garbage","sdpMid":"0","sdpMLineIndex":0}' });
  assert.match(rejected.message, /^failed to add ice candidate: ./);
  // Still working both ways.
  const from = peer.events.length;
  await page.evaluate((k) => T.chans[k].send('after errors'), `${id}/qor-term-t`);
  await peer.waitFor(() => evs(id, 'termMessage', from).length, 10000, 'message after errors');
  assert.ok((await call({ cmd: 'sendTerminal', id, term: 't', text: 'back' })).ok);
  await pageWait(page, ([k]) => T.received[k].length, [`${id}/qor-term-t`]);

  // The signaling forms: the answer and trickled candidates, end of
  // gathering never passed on; connected with a logged host pair.
  const answer = JSON.parse(evs(id, 'answer')[0].json);
  assert.deepEqual(Object.keys(answer), ['type', 'sdp']);
  assert.equal(answer.type, 'answer');
  const cands = evs(id, 'candidate').map((e) => JSON.parse(e.json));
  assert.ok(cands.length > 0);
  for (const c of cands) {
    assert.deepEqual(Object.keys(c).sort(), ['candidate', 'sdpMLineIndex', 'sdpMid', 'usernameFragment']);
    assert.equal(c.usernameFragment, null);
    assert.match(c.candidate, /^candidate:/);
  }
  assert.ok(logLines(/^Peer Connection State has changed: connected$/).length > 0);
  assert.ok(logLines(/^\[ICE\] selected pair: local=[\d.]+ \(host\/udp\) <-> remote=[\d.]+ \((host|prflx)\/udp\)$/).length > 0);
  peer.send({ cmd: 'relay', id });
  const rel = await peer.next((e) => e.ev === 'relay' && e.id === id);
  assert.deepEqual([rel.isRelay, rel.known], [false, true]);

  // A cleared state slot (what a rebuild does to the manager it replaces)
  // drops the page's close; the manager itself still logs it.
  assert.ok((await call({ cmd: 'clearState', id })).ok);
  const closing = peer.events.length;
  await page.evaluate((i) => T.pcs[i].close(), id);
  await peer.waitFor((e) => peer.events.indexOf(e) >= closing && e.ev === 'log' && e.line === 'Peer Connection State has changed: closed', 10000, 'closed');
  assert.deepEqual(evs(id, 'state', closing), []);
  peer.send({ cmd: 'close', id });
});

test('VANTREL_FORCE_RELAY=1, read at every creation, forces a relay pair; other values do not', async () => {
  const turn = await startTurn();
  const LINE = '[ICE] FORCE RELAY enabled (VANTREL_FORCE_RELAY=1) — relay-only mode (test)';
  const setenv = async (value) => { peer.send({ cmd: 'setenv', name: 'VANTREL_FORCE_RELAY', value }); await peer.next((e) => e.ev === 'env'); };
  let n = 0;
  const create = async (profile) => {
    const id = `force${++n}`;
    const from = peer.events.length;
    peer.send({ cmd: 'new', id, profile });
    await peer.waitFor((e) => e.ev === 'created' && e.id === id);
    return logLines(/FORCE RELAY/, from);
  };
  try {
    for (const [value, profile, lines] of [
      ['1', 'owner', [LINE]], ['1', 'guest', [LINE]], ['0', 'owner', []], ['true', 'owner', []],
      ['01', 'owner', []], [' 1', 'owner', []], ['1 ', 'guest', []], ['', 'owner', []], [null, 'owner', []],
    ]) {
      await setenv(value);
      assert.deepEqual(await create(profile), lines, `value ${JSON.stringify(value)}, ${profile}`);
    }
    const iceServers = [{ urls: [turn.url('udp')], username: turn.user, credential: turn.password }];
    for (const [value, relay] of [['1', true], ['yes', false]]) {
      await setenv(value);
      const id = await mgrConnect(['qor-term-r'], { iceServers });
      peer.send({ cmd: 'relay', id });
      const r = await peer.next((e) => e.ev === 'relay' && e.id === id);
      assert.deepEqual([r.isRelay, r.known], [relay, true], `value ${value}`);
      const types = evs(id, 'candidate').map((e) => / typ (\w+)/.exec(e.candidate)[1]);
      if (relay) assert.deepEqual([...new Set(types)], ['relay']);
      else assert.ok(types.includes('host'));
      peer.send({ cmd: 'close', id });
    }
  } finally {
    await setenv(null);
    turn.stop();
  }
});

test('500 terminal channels from one page: the refused ones close, the rest all work', async () => {
  const id = await mgrConnect(['qor-term-first']);
  await page.evaluate((id) => { for (let i = 0; i < 500; i++) T.open(id, `qor-term-${i}`, {}); }, id);
  // A page's channel counts as open once its request is sent; a refused one
  // closes when our reset arrives. Wait until both sides agree.
  const openOnPage = () => page.evaluate((id) => [...Array(500).keys()].filter((i) => T.chans[`${id}/qor-term-${i}`].readyState === 'open').map(String), id);
  let open;
  await until(async () => {
    open = await openOnPage();
    return open.length <= 256 && (await terminals(id)).length === open.length + 1;
  }, 30000, 'page and manager to agree on the open channels');
  assert.ok(open.length > 100, `${open.length} open`);
  assert.deepEqual((await terminals(id)).sort(), [...open, 'first'].sort());
  assert.ok((await call({ cmd: 'broadcast', id, text: '{"type":"guest-update","guests":[]}' })).ok);
  await pageWait(page, ([id, open]) => open.every((i) => T.received[`${id}/qor-term-${i}`].length === 1), [id, open], 20000);
  const stats = await peer.stats();
  assert.ok(stats.rssKb < 512 * 1024, `rss ${stats.rssKb} KiB`);
  peer.send({ cmd: 'close', id });
});
