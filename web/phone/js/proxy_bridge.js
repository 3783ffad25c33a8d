// HTTP requests to the computer's local ports over the proxy channel. Each
// request is one stream: an open frame with the port and the Host value this
// page uses, the raw request in data frames, then the response collected
// from data frames until it is complete or the computer's close frame.
//
// Frames: 1 byte type (1 open, 2 data, 3 close), 4 bytes stream id
// (big-endian), then the body (open: 2 bytes port, big-endian, then the Host
// value; data: the stream's bytes; close: nothing).
import { HttpResponseParser, decodeBody, requestHead } from './http_message.js';
import { drained } from './channel_drain.js';

const OPEN = 1;
const DATA = 2;
const CLOSE = 3;
const FRAME_PAYLOAD = 16384;
// Outgoing data waits while this much is queued on the channel.
const SEND_HIGH_WATER = 1024 * 1024;
// The most a response may hold: it is kept whole until it is handed to the page.
export const MAX_RESPONSE_BYTES = 32 * 1024 * 1024;
// The most all open streams together may hold (a page loading many scripts at once).
const MAX_BUFFERED_BYTES = 96 * 1024 * 1024;
// A stream that receives nothing for this long is given up.
const IDLE_TIMEOUT_MS = 30000;

export function frame(type, id, body = new Uint8Array(0)) {
  const bytes = new Uint8Array(5 + body.length);
  bytes[0] = type;
  new DataView(bytes.buffer).setUint32(1, id);
  bytes.set(body, 5);
  return bytes;
}

export function openFrame(id, port, host) {
  const hostBytes = new TextEncoder().encode(host);
  const body = new Uint8Array(2 + hostBytes.length);
  new DataView(body.buffer).setUint16(0, port);
  body.set(hostBytes, 2);
  return frame(OPEN, id, body);
}

export class ProxyBridge {
  // host: the Host value of this page's requests (the computer rewrites it
  // to localhost and the target port).
  constructor(host) {
    this.host = host;
    this.channel = null;
    this.streams = new Map();
    this.nextId = 1;
    this.buffered = 0; // bytes received by the streams still open
  }

  attach(channel) {
    this.failAll('the connection to the computer was lost');
    this.channel = channel;
    channel.bufferedAmountLowThreshold = SEND_HIGH_WATER / 2;
    channel.addEventListener('message', (e) => { if (this.channel === channel) this.onFrame(new Uint8Array(e.data)); });
    channel.addEventListener('close', () => { if (this.channel === channel) this.failAll('the connection to the computer was lost'); });
  }

  get ready() {
    return this.channel?.readyState === 'open';
  }

  // request: { port, method, target ("/path?query"), headers ([[name, value]]),
  // body (ArrayBuffer or null) }. Resolves with { status, statusText,
  // headers, body (Uint8Array) }; rejects with the reason the page cannot
  // be had.
  async request({ port, method, target, headers, body }) {
    if (!this.ready) throw new Error('not connected to the computer');
    const bodyBytes = body ? new Uint8Array(body) : new Uint8Array(0);
    const head = new TextEncoder().encode(requestHead({ method, target, headers, host: this.host, bodyLength: bodyBytes.length }));
    const id = this.nextId;
    this.nextId = this.nextId >= 0xffffffff ? 1 : this.nextId + 1;
    const stream = { port, parser: new HttpResponseParser({ method, maxBodyBytes: MAX_RESPONSE_BYTES }), received: 0 };
    const result = new Promise((resolve, reject) => { stream.resolve = resolve; stream.reject = reject; });
    this.streams.set(id, stream);
    this.touch(id, stream);
    const channel = this.channel;
    try {
      channel.send(openFrame(id, port, this.host));
      for (const part of [head, bodyBytes]) {
        for (let at = 0; at < part.length; at += FRAME_PAYLOAD) {
          if (channel.bufferedAmount > SEND_HIGH_WATER) await drained(channel);
          if (!this.streams.has(id)) break; // ended while we waited
          channel.send(frame(DATA, id, part.subarray(at, at + FRAME_PAYLOAD)));
        }
      }
    } catch (err) {
      this.end(id, `cannot send the request: ${err.message}`, true);
    }
    const response = await result;
    const encoding = headerValue(response.headers, 'content-encoding');
    if (encoding && encoding.toLowerCase() !== 'identity') {
      response.body = await decodeBody(response.body, encoding, MAX_RESPONSE_BYTES);
      response.headers = response.headers.filter(([n]) => n.toLowerCase() !== 'content-encoding');
    }
    return response;
  }

  onFrame(bytes) {
    if (bytes.length < 5) return;
    const id = new DataView(bytes.buffer, bytes.byteOffset).getUint32(1);
    const stream = this.streams.get(id);
    if (!stream) return;
    if (bytes[0] === DATA) {
      stream.received += bytes.length - 5;
      this.buffered += bytes.length - 5;
      if (this.buffered > MAX_BUFFERED_BYTES) {
        this.end(id, `the pages being opened hold more than ${MAX_BUFFERED_BYTES / 1048576} MiB at once`, true);
        return;
      }
      this.touch(id, stream);
      let complete;
      try {
        complete = stream.parser.push(bytes.subarray(5));
      } catch (err) {
        this.end(id, err.message, true);
        return;
      }
      // A server may keep the connection open after the response: the
      // response is complete, so close the stream from this side.
      if (complete) this.end(id, null, true);
    } else if (bytes[0] === CLOSE) {
      if (stream.received === 0) {
        this.end(id, `the computer closed the stream to port ${stream.port} without an answer: the port is not allowed, or nothing listens on it`, false);
      } else {
        this.end(id, null, false);
      }
    }
  }

  touch(id, stream) {
    clearTimeout(stream.timer);
    stream.timer = setTimeout(() => this.end(id, `no answer from port ${stream.port} for ${IDLE_TIMEOUT_MS / 1000} s`, true), IDLE_TIMEOUT_MS);
  }

  // Ends a stream with its response, or with an error when failure is set
  // or the response is cut short; sendClose tells the computer too.
  end(id, failure, sendClose) {
    const stream = this.streams.get(id);
    if (!stream) return;
    this.streams.delete(id);
    this.buffered -= stream.received;
    clearTimeout(stream.timer);
    if (sendClose && this.ready) {
      try { this.channel.send(frame(CLOSE, id)); } catch { /* the channel is going away */ }
    }
    if (failure) { stream.reject(new Error(failure)); return; }
    try {
      stream.resolve(stream.parser.finish());
    } catch (err) {
      stream.reject(err);
    }
  }

  failAll(reason) {
    for (const id of [...this.streams.keys()]) this.end(id, reason, false);
  }
}

function headerValue(headers, name) {
  const found = headers.find(([n]) => n.toLowerCase() === name);
  return found ? found[1] : null;
}
