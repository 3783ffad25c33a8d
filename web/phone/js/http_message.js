// HTTP/1.1 on a raw byte stream, for pages opened through the proxy: the
// request head the phone writes, and an incremental parser of the response
// (status, headers, and a body sized by Content-Length, chunked
// transfer-encoding or the end of the stream), bounded in what it keeps.

const HOP_BY_HOP = new Set([
  'host', 'connection', 'keep-alive', 'proxy-connection', 'transfer-encoding', 'upgrade', 'te',
  'trailer', 'content-length', 'accept-encoding',
]);
const TOKEN = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;
const MAX_HEAD_BYTES = 64 * 1024;

// The request line and headers as text, ending in the empty line. The phone
// speaks one request per stream (Connection: close) and asks for an
// unencoded body, which it can hand to the page unchanged.
export function requestHead({ method, target, headers, host, bodyLength }) {
  if (!TOKEN.test(method)) throw new Error(`bad request method ${JSON.stringify(method)}`);
  if (!/^\/[\x21-\x7e]*$/.test(target)) throw new Error('bad request target');
  const lines = [`${method} ${target} HTTP/1.1`, `Host: ${host}`];
  for (const [name, value] of headers) {
    if (!TOKEN.test(name) || HOP_BY_HOP.has(name.toLowerCase()) || /[\r\n]/.test(value)) continue;
    lines.push(`${name}: ${value}`);
  }
  lines.push('Accept-Encoding: identity');
  if (bodyLength > 0 || !['GET', 'HEAD', 'OPTIONS', 'DELETE'].includes(method)) lines.push(`Content-Length: ${bodyLength}`);
  lines.push('Connection: close', '', '');
  return lines.join('\r\n');
}

function indexOfCrlf(bytes, from) {
  for (let i = from; i + 1 < bytes.length; i++) if (bytes[i] === 13 && bytes[i + 1] === 10) return i;
  return -1;
}

const latin1 = new TextDecoder('latin1');

// Feed it the stream's bytes with push(); it reports completion as soon as
// the body's end is known. finish() is for the end of the stream.
export class HttpResponseParser {
  constructor({ method = 'GET', maxBodyBytes }) {
    this.method = method;
    this.maxBodyBytes = maxBodyBytes;
    this.pending = new Uint8Array(0); // bytes not consumed yet
    this.phase = 'head'; // head, length, chunk-size, chunk-data, chunk-end, trailers, until-close, done
    this.status = 0;
    this.statusText = '';
    this.headers = [];
    this.bodyParts = [];
    this.bodyBytes = 0;
    this.remaining = 0;
  }

  get done() {
    return this.phase === 'done';
  }

  // Returns true once the whole response is in; throws on a malformed or oversized response.
  push(bytes) {
    if (this.done) return true;
    if (this.phase === 'length' || this.phase === 'until-close') {
      this.takeBody(bytes);
      return this.done;
    }
    const joined = new Uint8Array(this.pending.length + bytes.length);
    joined.set(this.pending);
    joined.set(bytes, this.pending.length);
    this.pending = joined;
    this.advance();
    return this.done;
  }

  // The stream ended: returns the response, or throws when it is cut short.
  finish() {
    if (this.phase === 'until-close') this.phase = 'done';
    if (!this.done) {
      throw new Error(this.phase === 'head' && this.pending.length === 0
        ? 'the stream closed without a response'
        : 'the stream closed in the middle of the response');
    }
    return this.response();
  }

  response() {
    const body = new Uint8Array(this.bodyBytes);
    let at = 0;
    for (const part of this.bodyParts) { body.set(part, at); at += part.length; }
    return { status: this.status, statusText: this.statusText, headers: this.headers, body };
  }

  header(name) {
    const lower = name.toLowerCase();
    const found = this.headers.filter(([n]) => n.toLowerCase() === lower).map(([, v]) => v);
    return found.length ? found.join(', ') : null;
  }

  advance() {
    for (;;) {
      if (this.phase === 'head') {
        if (!this.parseHead()) return;
      } else if (this.phase === 'chunk-size') {
        const end = indexOfCrlf(this.pending, 0);
        if (end < 0) { this.checkLineLength(); return; }
        const sizeText = latin1.decode(this.pending.subarray(0, end)).split(';')[0].trim();
        if (!/^[0-9a-fA-F]{1,8}$/.test(sizeText)) throw new Error('bad chunk size in the response');
        this.remaining = parseInt(sizeText, 16);
        this.pending = this.pending.subarray(end + 2);
        this.phase = this.remaining === 0 ? 'trailers' : 'chunk-data';
      } else if (this.phase === 'chunk-data') {
        const n = Math.min(this.remaining, this.pending.length);
        if (n === 0) return;
        this.addBody(this.pending.slice(0, n));
        this.pending = this.pending.subarray(n);
        this.remaining -= n;
        if (this.remaining === 0) this.phase = 'chunk-end';
      } else if (this.phase === 'chunk-end') {
        if (this.pending.length < 2) return;
        if (this.pending[0] !== 13 || this.pending[1] !== 10) throw new Error('bad chunk end in the response');
        this.pending = this.pending.subarray(2);
        this.phase = 'chunk-size';
      } else if (this.phase === 'trailers') {
        const end = indexOfCrlf(this.pending, 0);
        if (end < 0) { this.checkLineLength(); return; }
        this.pending = this.pending.subarray(end + 2);
        if (end === 0) this.phase = 'done';
      } else {
        return;
      }
    }
  }

  // Parses one head (a 1xx interim response is dropped and the next read);
  // false while the head is incomplete.
  parseHead() {
    let end = -1;
    for (let i = 0; i + 3 < this.pending.length; i++) {
      if (this.pending[i] === 13 && this.pending[i + 1] === 10 && this.pending[i + 2] === 13 && this.pending[i + 3] === 10) { end = i; break; }
    }
    if (end < 0) {
      if (this.pending.length > MAX_HEAD_BYTES) throw new Error('response headers larger than 64 KiB');
      return false;
    }
    const lines = latin1.decode(this.pending.subarray(0, end)).split('\r\n');
    const rest = this.pending.subarray(end + 4);
    const statusLine = /^HTTP\/1\.[01] ([0-9]{3})(?: (.*))?$/.exec(lines[0]);
    if (!statusLine) throw new Error(`not an HTTP/1.1 response: ${JSON.stringify(lines[0].slice(0, 60))}`);
    const status = Number(statusLine[1]);
    const headers = [];
    for (const line of lines.slice(1)) {
      const colon = line.indexOf(':');
      if (colon <= 0) throw new Error('bad header line in the response');
      headers.push([line.slice(0, colon).trim(), line.slice(colon + 1).trim()]);
    }
    this.pending = rest;
    if (status >= 100 && status < 200) {
      if (status === 101) throw new Error('protocol upgrades (WebSocket) cannot pass through the page proxy');
      return true; // interim response: parse the next head
    }
    this.status = status;
    this.statusText = statusLine[2] ?? '';
    this.headers = headers;
    this.chooseBodyMode();
    return true;
  }

  chooseBodyMode() {
    const rest = this.pending;
    this.pending = new Uint8Array(0);
    if (this.method === 'HEAD' || this.status === 204 || this.status === 304) {
      this.phase = 'done';
      return;
    }
    const transfer = (this.header('transfer-encoding') ?? '').toLowerCase();
    const length = this.header('content-length');
    if (transfer.split(',').map((s) => s.trim()).includes('chunked')) {
      // The caller's parsing loop goes on with the chunks.
      this.phase = 'chunk-size';
      this.pending = rest;
      return;
    }
    if (length !== null) {
      if (!/^[0-9]+$/.test(length)) throw new Error('bad Content-Length in the response');
      this.remaining = Number(length);
      if (this.remaining > this.maxBodyBytes) throw this.tooLarge();
      this.phase = this.remaining === 0 ? 'done' : 'length';
    } else {
      this.phase = 'until-close';
    }
    if (rest.length) this.takeBody(rest);
  }

  takeBody(bytes) {
    if (this.phase === 'length') {
      const n = Math.min(this.remaining, bytes.length);
      this.addBody(bytes.slice(0, n));
      this.remaining -= n;
      if (this.remaining === 0) this.phase = 'done';
    } else {
      this.addBody(bytes.slice());
    }
  }

  addBody(part) {
    this.bodyBytes += part.length;
    if (this.bodyBytes > this.maxBodyBytes) throw this.tooLarge();
    if (part.length) this.bodyParts.push(part);
  }

  checkLineLength() {
    if (this.pending.length > 4096) throw new Error('bad chunked encoding in the response');
  }

  tooLarge() {
    return new Error(`the response is larger than ${Math.round(this.maxBodyBytes / 1048576)} MiB, the most this page keeps`);
  }
}

// Undoes a gzip or deflate Content-Encoding, keeping to the same size bound.
export async function decodeBody(body, encoding, maxBytes) {
  const format = { gzip: 'gzip', 'x-gzip': 'gzip', deflate: 'deflate' }[encoding.toLowerCase()];
  if (!format) throw new Error(`the server sent a body with Content-Encoding ${encoding}, which this page cannot decode`);
  const reader = new Blob([body]).stream().pipeThrough(new DecompressionStream(format)).getReader();
  const parts = [];
  let total = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > maxBytes) { reader.cancel(); throw new Error(`the decoded response is larger than ${Math.round(maxBytes / 1048576)} MiB`); }
    parts.push(value);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}
