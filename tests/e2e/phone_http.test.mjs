// The browser phone's HTTP/1.1 handling for pages opened through the proxy
// (web/phone/js/http_message.js), run in Node: responses arrive in proxy
// frames cut anywhere, so every response here is fed split at every byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { HttpResponseParser, decodeBody, requestHead } from '../../web/phone/js/http_message.js';

const bytes = (text) => Buffer.from(text, 'latin1');
const text = (u8) => Buffer.from(u8).toString('latin1');

// Feeds raw in two pieces cut at `cut`, then ends the stream unless the
// parser finished first. Returns the response or the thrown error.
function parse(raw, cut, options) {
  const parser = new HttpResponseParser({ maxBodyBytes: 1024, ...options });
  try {
    let done = parser.push(raw.subarray(0, cut));
    if (!done) done = parser.push(raw.subarray(cut));
    return { response: parser.finish(), early: done };
  } catch (err) {
    return { error: err.message };
  }
}

test('responses are parsed the same wherever the stream is cut', () => {
  const cases = [
    {
      name: 'Content-Length, with bytes after the body that belong to no one',
      raw: 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhelloEXTRA',
      want: { status: 200, statusText: 'OK', body: 'hello', early: true },
    },
    {
      name: 'chunked, with a chunk extension and a trailer',
      raw: 'HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5;note=x\r\nhello\r\nA\r\n, chunked!\r\n0\r\nX-Trailer: yes\r\n\r\n',
      want: { status: 201, statusText: 'Created', body: 'hello, chunked!', early: true },
    },
    {
      name: 'an interim 100 Continue before the real answer',
      raw: 'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno',
      want: { status: 404, statusText: 'Not Found', body: 'no', early: true },
    },
    {
      name: 'no length: the body runs to the end of the stream',
      raw: 'HTTP/1.0 200 OK\r\nServer: old\r\n\r\nuntil close',
      want: { status: 200, statusText: 'OK', body: 'until close', early: false },
    },
    {
      name: '204 has no body whatever the headers say',
      raw: 'HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n',
      want: { status: 204, statusText: 'No Content', body: '', early: true },
    },
    { name: 'cut short', raw: 'HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf', error: /in the middle of the response/ },
    { name: 'not HTTP', raw: 'SSH-2.0-OpenSSH\r\n\r\n', error: /not an HTTP\/1\.1 response/ },
    { name: 'a bad chunk size', raw: 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n', error: /bad chunk size/ },
    { name: 'a declared body over the bound', raw: 'HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n', error: /larger than/ },
    { name: 'chunks adding up over the bound', raw: `HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n${'a'.repeat(1024)}\r\n1\r\nb\r\n0\r\n\r\n`, error: /larger than/ },
    { name: 'a WebSocket upgrade', raw: 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n', error: /cannot pass through/ },
  ];
  for (const c of cases) {
    const raw = bytes(c.raw);
    for (let cut = 0; cut <= raw.length; cut++) {
      const got = parse(raw, cut);
      const where = `${c.name}, cut at ${cut}`;
      if (c.error) {
        assert.match(got.error ?? 'no error', c.error, where);
        continue;
      }
      assert.equal(got.error, undefined, where);
      assert.equal(got.response.status, c.want.status, where);
      assert.equal(got.response.statusText, c.want.statusText, where);
      assert.equal(text(got.response.body), c.want.body, where);
      assert.equal(got.early, c.want.early, where);
    }
  }
});

test('a HEAD response ends with its headers', () => {
  const got = parse(bytes('HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n'), 10, { method: 'HEAD' });
  assert.equal(got.early, true);
  assert.equal(got.response.body.length, 0);
});

test('the request head carries this page\'s Host, asks for an unencoded body and one request per stream', () => {
  const head = requestHead({
    method: 'POST', target: '/api/items?x=1', host: '127.0.0.1:8787', bodyLength: 3,
    headers: [['Accept', 'application/json'], ['Host', 'evil'], ['Connection', 'keep-alive'], ['Accept-Encoding', 'br'],
      ['Transfer-Encoding', 'chunked'], ['Content-Length', '999'], ['X-Split', 'a\r\nInjected: 1']],
  });
  assert.equal(head, 'POST /api/items?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nAccept: application/json\r\n'
    + 'Accept-Encoding: identity\r\nContent-Length: 3\r\nConnection: close\r\n\r\n');
  for (const bad of [{ method: 'GE T', target: '/' }, { method: 'GET', target: '/a b' }, { method: 'GET', target: '/\r\nX: 1' }, { method: 'GET', target: 'http://x/' }]) {
    assert.throws(() => requestHead({ ...bad, host: 'h', headers: [], bodyLength: 0 }), /bad request/, JSON.stringify(bad));
  }
});

test('a gzip body is decoded, within the same bound', async () => {
  const original = Buffer.from('compressed page '.repeat(100));
  const gz = zlib.gzipSync(original);
  assert.deepEqual(Buffer.from(await decodeBody(gz, 'gzip', 1 << 20)), original);
  await assert.rejects(decodeBody(gz, 'gzip', 1000), /larger than/);
  await assert.rejects(decodeBody(gz, 'br', 1 << 20), /cannot decode/);
});
