// A second reference for the transport benches: two Chromium browsers, each in
// its own processes, joined by one data channel. Unlike the pair in one page,
// whose two ends share the network service's thread, here every packet
// crosses from one process to another, as it does between the agent and
// Chromium. Each side's page gets window.X = { pc, ch }.
import { startBrowser } from '../tests/e2e/lib/webrtc_harness.mjs';
import { BENCH_PAGE } from './bench_page.mjs';

// Starts a second browser whose page (with BENCH_PAGE) is joined to page;
// offerFromPage picks which side offers. Resolves with { other, otherPage };
// close other when done.
export async function startCrossReference(page, offerFromPage) {
  const other = await startBrowser();
  const otherPage = await other.newPage({ send() {}, listeners: [] });
  await otherPage.addScriptTag({ content: BENCH_PAGE });
  const [offerer, answerer] = offerFromPage ? [page, otherPage] : [otherPage, page];
  const offer = await offerer.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.X = { pc, ch: pc.createDataChannel('cross') };
    X.ch.binaryType = 'arraybuffer';
    await pc.setLocalDescription(await pc.createOffer());
    await B.gathered(pc);
    return pc.localDescription.toJSON();
  });
  const answer = await answerer.evaluate(async (offer) => {
    const pc = new RTCPeerConnection();
    window.X = { pc };
    X.opened = new Promise((r) => {
      pc.ondatachannel = (e) => { X.ch = e.channel; X.ch.binaryType = 'arraybuffer'; X.ch.onopen = r; };
    });
    await pc.setRemoteDescription(offer);
    await pc.setLocalDescription(await pc.createAnswer());
    await B.gathered(pc);
    return pc.localDescription.toJSON();
  }, offer);
  await offerer.evaluate(async (a) => {
    await X.pc.setRemoteDescription(a);
    if (X.ch.readyState !== 'open') await new Promise((r) => { X.ch.onopen = r; });
  }, answer);
  await answerer.evaluate(() => X.opened);
  return { other, otherPage };
}

// Milliseconds to move total bytes from one page's X.ch to the other's in
// paced messages of size bytes, from the start of sending to the last byte
// counted (the counter is armed first).
export async function crossMove(from, to, total, size, ceiling) {
  await to.evaluate((t) => { X.done = B.countTo(X.ch, t); }, total);
  const t0 = Date.now();
  await from.evaluate(([t, s, c]) => B.sendPaced(X.ch, t, s, c), [total, size, ceiling]);
  await to.evaluate(() => X.done);
  return Date.now() - t0;
}
