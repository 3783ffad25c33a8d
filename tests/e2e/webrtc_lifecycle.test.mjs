// Many connections in one process: 50 connections opened, used and closed
// one after another, some of them in the middle of a transfer, leave no
// threads, descriptors or memory behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPeerAndPage, connect, pageWait } from './lib/webrtc_harness.mjs';

let peer, browser, page;
before(async () => ({ peer, browser, page } = await startPeerAndPage()));
after(async () => {
  await browser?.close();
  await peer?.stop();
});

async function cycle(n) {
  const id = await connect(peer, page, { id: `life${n}`, channels: [{ label: 'echo' }, { label: 'rec' }] });
  await page.evaluate((k) => T.chans[k].send('x'.repeat(10000)), `${id}/echo`);
  peer.send({ cmd: 'send', id, label: 'rec', binary: true, patternSize: 100000 });
  await pageWait(page, ([i]) => T.received[i + '/echo'].length === 1 && T.received[i + '/rec'].length === 1, [id]);
  // Alternate who ends the connection; every fifth time our side closes in
  // the middle of a bulk transfer, while the page's acknowledgements pour
  // in, which is when closing races the connection's own SCTP input.
  if (n % 5 === 0) {
    peer.send({ cmd: 'bulk', id, label: 'rec', total: 256 * 1024 * 1024, size: 16389, ceiling: 1024 * 1024 });
    await pageWait(page, ([i]) => T.received[i + '/rec'].length > 40, [id]);
    peer.send({ cmd: 'close', id });
    await page.evaluate((i) => T.pcs[i].close(), id);
  } else if (n % 2) {
    await page.evaluate((i) => T.pcs[i].close(), id);
    await peer.waitFor((e) => e.id === id && e.ev === 'state' && e.state === 'closed', 5000, 'closed');
    peer.send({ cmd: 'close', id });
  } else {
    peer.send({ cmd: 'close', id });
    await page.evaluate((i) => T.pcs[i].close(), id);
  }
  await peer.waitFor((e) => e.id === id && e.ev === 'closed', 5000);
  await page.evaluate((i) => { for (const k of Object.keys(T.chans)) if (k.startsWith(i + '/')) { delete T.chans[k]; delete T.received[k]; } delete T.pcs[i]; }, id);
}

test('50 connections opened, used and closed leave nothing behind', async () => {
  // Warm-up: process-wide pieces (the certificate, usrsctp, GLib's helpers).
  for (let n = 0; n < 3; n++) await cycle(n);
  const start = await peer.stats();
  for (let n = 3; n < 53; n++) await cycle(n);
  // Threads of closed connections end right after Close; allow them a moment.
  let end;
  const deadline = Date.now() + 5000;
  do { end = await peer.stats(); } while ((end.threads > start.threads || end.fds > start.fds) && Date.now() < deadline && await new Promise((r) => setTimeout(r, 100, true)));
  assert.ok(end.threads <= start.threads, `threads ${start.threads} -> ${end.threads}`);
  assert.ok(end.fds <= start.fds, `descriptors ${start.fds} -> ${end.fds}`);
  // Allocator caches may keep some pages; a leak of one connection's buffers
  // (1 MiB of SCTP send buffer alone) per cycle would show as far more.
  assert.ok(end.rssKb - start.rssKb < 16 * 1024, `memory grew ${end.rssKb - start.rssKb} KiB`);
  console.log(`threads ${start.threads} -> ${end.threads}, fds ${start.fds} -> ${end.fds}, rss ${start.rssKb} -> ${end.rssKb} KiB`);
});
