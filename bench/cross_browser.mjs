// A second reference for the transport bench: two Chromium browsers, each in
// its own processes, joined by one data channel. Unlike the pair in one page,
// whose two ends share the network service's thread, here every packet
// crosses from one process to another, as it does between the agent and
// Chromium. Both pages need BENCH_PAGE loaded; each gets window.X = { pc, ch }.
const gathered = () => new Promise((r) => {
  if (X.pc.iceGatheringState === 'complete') r();
  X.pc.onicegatheringstatechange = () => X.pc.iceGatheringState === 'complete' && r();
});

export async function joinBrowsers(offerer, answerer) {
  const offer = await offerer.evaluate(async (gatheredSrc) => {
    const pc = new RTCPeerConnection();
    window.X = { pc, ch: pc.createDataChannel('cross') };
    X.ch.binaryType = 'arraybuffer';
    await pc.setLocalDescription(await pc.createOffer());
    await eval(gatheredSrc)();
    return pc.localDescription.toJSON();
  }, gathered.toString());
  const answer = await answerer.evaluate(async ([offer, gatheredSrc]) => {
    const pc = new RTCPeerConnection();
    window.X = { pc };
    X.opened = new Promise((r) => {
      pc.ondatachannel = (e) => { X.ch = e.channel; X.ch.binaryType = 'arraybuffer'; X.ch.onopen = r; };
    });
    await pc.setRemoteDescription(offer);
    await pc.setLocalDescription(await pc.createAnswer());
    await eval(gatheredSrc)();
    return pc.localDescription.toJSON();
  }, [offer, gathered.toString()]);
  await offerer.evaluate(async (a) => {
    await X.pc.setRemoteDescription(a);
    if (X.ch.readyState !== 'open') await new Promise((r) => { X.ch.onopen = r; });
  }, answer);
  await answerer.evaluate(() => X.opened);
}

// Milliseconds to move total bytes from one page's X.ch to the other's, in
// paced messages of size bytes, timed from the start of sending to the last
// byte counted.
export async function crossMove(from, to, total, size, ceiling) {
  await to.evaluate((t) => { X.done = B.countTo(X.ch, t); }, total);
  const t0 = await from.evaluate(() => performance.timeOrigin + performance.now());
  await from.evaluate(([t, s, c]) => B.sendPaced(X.ch, t, s, c), [total, size, ceiling]);
  const t1 = await to.evaluate(async () => performance.timeOrigin + (await X.done));
  return t1 - t0;
}
