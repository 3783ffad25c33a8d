// In-page helpers shared by the whole-agent benches (not a bench itself):
// window.B sends bulk data with back-pressure, counts what arrives, and holds
// the reference of every bench, two Chromium peers joined by a raw data
// channel in the same page. Load it with page.addScriptTag({ content: BENCH_PAGE }).
export const BENCH_PAGE = `
window.B = {
  // Message makers by name; a maker gives message k of n bytes.
  makers: {
    // One zeroed buffer, sent again and again.
    shared(size) {
      const buf = new Uint8Array(size);
      return (k, n) => (n === size ? buf : buf.subarray(0, n));
    },
    // Text of n characters, for channels that carry strings.
    text(size) {
      const s = 'x'.repeat(size);
      return (k, n) => (n === size ? s : s.slice(0, n));
    },
    // A fixed pattern with k stamped big-endian in its first four bytes, so
    // that consecutive messages differ (stampedMaker in Node makes the same
    // bytes). The buffer is reused: send() copies what it is given.
    stamped(size) {
      const buf = new Uint8Array(size);
      for (let j = 0; j < size; j++) buf[j] = (j * 31 + 7) & 255;
      const dv = new DataView(buf.buffer);
      return (k, n) => { dv.setUint32(0, k); return n === size ? buf : buf.subarray(0, n); };
    },
  },

  // Sends total bytes on ch in messages of size bytes, topping the queue up
  // whenever it drains below half the ceiling. Resolves once the last message
  // is handed to the channel.
  sendPaced(ch, total, size, ceiling, maker = 'shared') {
    const make = B.makers[maker](size);
    ch.bufferedAmountLowThreshold = ceiling / 2;
    let sent = 0, k = 0;
    return new Promise((resolve, reject) => {
      const pump = () => {
        try {
          while (sent < total && ch.bufferedAmount + size <= ceiling) {
            const n = Math.min(size, total - sent);
            ch.send(make(k++, n));
            sent += n;
          }
        } catch (e) { ch.onbufferedamountlow = null; reject(e); return; }
        if (sent >= total) { ch.onbufferedamountlow = null; resolve(); }
      };
      ch.onbufferedamountlow = pump;
      pump();
    });
  },

  // Resolves with performance.now() once total bytes have arrived on ch.
  countTo(ch, total) {
    let got = 0;
    return new Promise((resolve) => {
      ch.onmessage = (e) => {
        got += e.data.byteLength ?? e.data.length;
        if (got >= total) { ch.onmessage = null; resolve(performance.now()); }
      };
    });
  },

  // Resolves once pc has gathered all its candidates, so that its
  // description can travel whole.
  gathered(pc) {
    return new Promise((r) => {
      if (pc.iceGatheringState === 'complete') return r();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r();
    });
  },

  // The reference: two peer connections in this page, one channel each way.
  async pair() {
    const a = new RTCPeerConnection(), b = new RTCPeerConnection();
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const ca = a.createDataChannel('raw');
    ca.binaryType = 'arraybuffer';
    const gotB = new Promise((r) => { b.ondatachannel = (e) => { e.channel.binaryType = 'arraybuffer'; r(e.channel); }; });
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    const cb = await gotB;
    if (ca.readyState !== 'open') await new Promise((r) => { ca.onopen = r; });
    B.raw = { a, b, ca, cb };
  },

  // Milliseconds from the first message sent to the last byte received.
  async rawMove(total, size, ceiling, maker) {
    const t0 = performance.now();
    const done = B.countTo(B.raw.cb, total);
    await B.sendPaced(B.raw.ca, total, size, ceiling, maker);
    return (await done) - t0;
  },

  // Round trip of one message answered by reply, in milliseconds.
  rawEcho(msg, reply) {
    const { ca, cb } = B.raw;
    cb.onmessage = () => cb.send(reply);
    const t0 = performance.now();
    return new Promise((r) => { ca.onmessage = () => r(performance.now() - t0); ca.send(msg); });
  },

  close() { B.raw?.a.close(); B.raw?.b.close(); },
};
`;

// Node's twin of the 'stamped' maker above: stampedMaker(size)(k, n) gives
// the bytes of message k (n bytes), in a buffer reused by the next call.
export function stampedMaker(size) {
  const buf = Buffer.alloc(size);
  for (let j = 0; j < size; j++) buf[j] = (j * 31 + 7) & 255;
  return (k, n) => { buf.writeUInt32BE(k >>> 0, 0); return buf.subarray(0, n); };
}
