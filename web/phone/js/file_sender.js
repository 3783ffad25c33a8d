// Sends one file at a time to the computer over the file channel: asks for
// the size policy, announces the file, streams it in binary messages read
// slice by slice (the file is never held in memory whole), waits whenever
// the channel has a lot queued, and ends with the saved path or the
// computer's error text.
import { drained } from './channel_drain.js';

const CHUNK_BYTES = 64 * 1024; // one message; every browser accepts this size
const READ_BYTES = 1024 * 1024; // read from the file per step
const HIGH_WATER = 4 * 1024 * 1024; // stop sending while this much is queued...
const LOW_WATER = 1024 * 1024; // ...until it drains to this
const POLICY_WAIT_MS = 5000;
const REPLY_WAIT_MS = 60000;
export const DIRECT_LIMIT = 4 * 1024 * 1024 * 1024;
export const RELAY_LIMIT = 1024 * 1024 * 1024;

export class FileSender {
  constructor() {
    this.channel = null;
    this.waiters = [];
    this.busy = false;
  }

  attach(channel) {
    this.channel = channel;
    channel.bufferedAmountLowThreshold = LOW_WATER;
    channel.addEventListener('message', (e) => {
      if (this.channel !== channel || typeof e.data !== 'string') return;
      let reply;
      try { reply = JSON.parse(e.data); } catch { return; }
      for (const w of [...this.waiters]) if (w.match(reply)) { this.waiters.splice(this.waiters.indexOf(w), 1); w.resolve(reply); }
    });
    channel.addEventListener('close', () => {
      for (const w of this.waiters.splice(0)) w.resolve({ type: 'closed' });
    });
  }

  // Resolves with the first reply that match() accepts, {type: "closed"}
  // when the channel closes, or {type: "timeout"} after ms (when given).
  reply(match, ms) {
    return new Promise((resolve) => {
      const w = { match, resolve };
      if (ms !== undefined) {
        const timer = setTimeout(() => { this.waiters.splice(this.waiters.indexOf(w), 1); resolve({ type: 'timeout' }); }, ms);
        w.resolve = (r) => { clearTimeout(timer); resolve(r); };
      }
      this.waiters.push(w);
    });
  }

  // onProgress(sentBytes, totalBytes). Resolves with the saved path; rejects
  // with the reason the file did not arrive.
  async send(file, onProgress = () => {}) {
    const channel = this.channel;
    if (!channel || channel.readyState !== 'open') throw new Error('not connected to the computer');
    if (this.busy) throw new Error('a file is already being sent');
    this.busy = true;
    try {
      return await this.transfer(channel, file, onProgress);
    } finally {
      this.busy = false;
    }
  }

  async transfer(channel, file, onProgress) {
    const policyReply = this.reply((r) => r.type === 'file-policy' || (r.type === 'file-error' && !r.id), POLICY_WAIT_MS);
    channel.send(JSON.stringify({ type: 'file-policy' }));
    const policy = await policyReply;
    if (policy.type === 'file-error') throw new Error(policy.message);
    if (policy.type === 'closed') throw new Error('the connection to the computer was lost');
    // Until the computer knows the path is direct, the relay limit applies.
    const direct = policy.type === 'file-policy' && policy.direct === true;
    const limit = direct ? DIRECT_LIMIT : RELAY_LIMIT;
    if (file.size > limit) {
      throw new Error(`${file.name} is ${file.size} bytes; over a ${direct ? 'direct' : 'relayed'} connection the limit is ${limit / 1048576} MB`);
    }

    const id = `f${Date.now().toString(36)}${Math.random().toString(36).slice(2, 8)}`;
    // Any error from here on ends the transfer: the computer has dropped it.
    const failed = this.reply((r) => r.type === 'file-error');
    let failure = null;
    failed.then((r) => { if (r.type === 'file-error') failure = r.message; else if (r.type === 'closed') failure = 'the connection to the computer was lost'; });
    const saved = this.reply((r) => r.type === 'file-saved' && r.id === id);

    channel.send(JSON.stringify({ type: 'file-begin', id, name: file.name, size: file.size }));
    let sent = 0;
    for (let at = 0; at < file.size && failure === null; at += READ_BYTES) {
      const slice = new Uint8Array(await file.slice(at, at + READ_BYTES).arrayBuffer());
      for (let off = 0; off < slice.length && failure === null; off += CHUNK_BYTES) {
        if (channel.bufferedAmount > HIGH_WATER) await drained(channel);
        if (channel.readyState !== 'open') { failure = failure ?? 'the connection to the computer was lost'; break; }
        const chunk = slice.subarray(off, off + CHUNK_BYTES);
        channel.send(chunk);
        sent += chunk.length;
        onProgress(sent - channel.bufferedAmount, file.size);
      }
    }
    if (failure !== null) {
      this.cancelWaiters();
      throw new Error(failure);
    }
    channel.send(JSON.stringify({ type: 'file-end', id }));
    const end = await Promise.race([saved, failed, timeoutAfter(REPLY_WAIT_MS)]);
    this.cancelWaiters();
    if (end.type === 'file-saved') {
      onProgress(file.size, file.size);
      return end.path;
    }
    throw new Error(end.type === 'file-error' ? end.message : end.type === 'closed' ? 'the connection to the computer was lost' : 'the computer did not confirm the file');
  }

  // Stops waiting for this transfer's replies.
  cancelWaiters() {
    for (const w of this.waiters.splice(0)) w.resolve({ type: 'cancelled' });
  }

  // Tells the computer to drop the transfer in progress.
  abort() {
    if (this.channel?.readyState === 'open') this.channel.send(JSON.stringify({ type: 'file-abort' }));
    for (const w of this.waiters.splice(0)) w.resolve({ type: 'file-error', message: 'cancelled' });
  }
}

function timeoutAfter(ms) {
  return new Promise((resolve) => setTimeout(() => resolve({ type: 'timeout' }), ms));
}
