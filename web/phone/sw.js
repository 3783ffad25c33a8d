// Service worker of the browser phone: lets a page on one of the computer's
// local ports open in this browser. Requests under /proxy/<port>/ are handed
// to the phone page (which holds the peer connection) and answered with
// what the computer's port sent back through the proxy channel.
//
// Which requests go to a port:
//   /proxy/<port>/<path>    the port's /<path> (query kept); /proxy/<port>
//                           alone redirects to /proxy/<port>/.
//   any other same-origin path requested by a document that was opened under
//                           /proxy/<port>/ (scripts, styles, fetch calls that
//                           use absolute paths such as /assets/app.js): the
//                           same port, path unchanged. The document is known
//                           by its client id, or by its Referer.
//   a link from such a document to an absolute path: redirected to
//                           /proxy/<port>/<path>, so the new document stays
//                           under the prefix and its own requests map too.
// Everything else (this page's files, /ws) goes to the server as usual.
// Limits: WebSockets (live reload) do not pass; cookies set by the port are
// dropped by the browser; requests to other origins are not proxied.

const PROXY_PATH = /^\/proxy\/([0-9]{1,5})(\/.*)?$/;
const MAX_REQUEST_BODY = 16 * 1024 * 1024;
const ACCEPT_WAIT_MS = 3000;
const ANSWER_WAIT_MS = 60000;
const DROPPED_RESPONSE_HEADERS = new Set([
  'connection', 'keep-alive', 'transfer-encoding', 'content-length', 'content-encoding', 'upgrade',
  'proxy-connection', 'trailer', 'set-cookie', 'set-cookie2',
]);

const phoneClients = new Set(); // ids of phone pages that said hello
const clientPorts = new Map(); // id of a document opened under /proxy/<port>/ -> port

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
self.addEventListener('message', (e) => {
  if (e.data?.type === 'phone-hello' && e.source?.id) phoneClients.add(e.source.id);
});

function proxiedPort(pathname) {
  const m = PROXY_PATH.exec(pathname);
  if (!m) return null;
  const port = Number(m[1]);
  return port >= 1 && port <= 65535 ? { port, path: m[2] ?? null } : null;
}

function portOfUrl(text) {
  if (!text) return null;
  try {
    const url = new URL(text);
    return url.origin === self.location.origin ? proxiedPort(url.pathname)?.port ?? null : null;
  } catch {
    return null;
  }
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;

  const direct = proxiedPort(url.pathname);
  if (direct) {
    if (direct.path === null) {
      event.respondWith(Response.redirect(`/proxy/${direct.port}/${url.search}`, 302));
      return;
    }
    if (request.mode === 'navigate' && event.resultingClientId) clientPorts.set(event.resultingClientId, direct.port);
    event.respondWith(proxy(request, direct.port, direct.path + url.search));
    return;
  }

  const target = url.pathname + url.search;
  if (request.mode === 'navigate') {
    const from = portOfUrl(request.referrer);
    if (from !== null) event.respondWith(Response.redirect(`/proxy/${from}${target}`, 302));
    return;
  }
  if (!event.clientId || phoneClients.has(event.clientId)) return;
  const known = clientPorts.get(event.clientId) ?? portOfUrl(request.referrer);
  if (known != null) {
    clientPorts.set(event.clientId, known);
    event.respondWith(proxy(request, known, target));
    return;
  }
  // A document this worker has not seen yet (the worker was restarted): ask
  // the browser where it lives.
  event.respondWith((async () => {
    const client = await self.clients.get(event.clientId);
    const port = client ? portOfUrl(client.url) : null;
    if (port === null) return fetch(request);
    clientPorts.set(event.clientId, port);
    return proxy(request, port, target);
  })());
});

async function proxy(request, port, target) {
  let body = null;
  if (request.method !== 'GET' && request.method !== 'HEAD') {
    body = await request.arrayBuffer();
    if (body.byteLength > MAX_REQUEST_BODY) return errorPage(413, port, 'the request body is larger than 16 MiB');
  }
  const message = { port, method: request.method, target, headers: [...request.headers], body };
  let reply;
  try {
    reply = await askPhone(message);
  } catch (err) {
    return errorPage(502, port, err.message);
  }
  if (!reply.ok) return errorPage(502, port, reply.reason);
  return buildResponse(reply.response, port);
}

// Hands the request to a phone page: the ones that said hello first, then
// any other open phone page. A page that is not connected declines at once.
async function askPhone(message) {
  const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
  const phones = windows
    .filter((c) => portOfUrl(c.url) === null && !clientPorts.has(c.id))
    .sort((a, b) => Number(phoneClients.has(b.id)) - Number(phoneClients.has(a.id)));
  let reason = 'no phone page is open in this browser';
  for (const client of phones) {
    const answer = await askOne(client, message);
    if (answer.accepted === false) { reason = answer.reason; continue; }
    return answer;
  }
  throw new Error(reason);
}

function askOne(client, message) {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    let timer = setTimeout(() => resolve({ accepted: false, reason: 'the phone page did not answer' }), ACCEPT_WAIT_MS);
    channel.port1.onmessage = (e) => {
      clearTimeout(timer);
      if (e.data.accepted === false) { resolve(e.data); return; }
      if (e.data.accepted === true) {
        timer = setTimeout(() => resolve({ ok: false, reason: 'the phone page gave no answer in time' }), ANSWER_WAIT_MS);
        return;
      }
      resolve(e.data);
    };
    const transfer = message.body ? [message.body.slice(0)] : [];
    client.postMessage({ type: 'proxy-request', request: { ...message, body: transfer[0] ?? null } }, [channel.port2, ...transfer]);
  });
}

function rewriteLocation(value, port) {
  try {
    const url = new URL(value, 'http://localhost/');
    const local = ['localhost', '127.0.0.1'].includes(url.hostname);
    if (value.startsWith('/') && !value.startsWith('//')) return `/proxy/${port}${value}`;
    if (local && (url.port === String(port) || (url.port === '' && port === 80))) return `/proxy/${port}${url.pathname}${url.search}${url.hash}`;
  } catch { /* left as sent */ }
  return value;
}

function buildResponse(response, port) {
  const headers = new Headers();
  for (const [name, value] of response.headers) {
    const lower = name.toLowerCase();
    if (DROPPED_RESPONSE_HEADERS.has(lower)) continue;
    try {
      headers.append(name, lower === 'location' ? rewriteLocation(value, port) : value);
    } catch { /* a header the browser will not carry */ }
  }
  const noBody = [101, 204, 205, 304].includes(response.status);
  if (response.status < 200 || response.status > 599) return errorPage(502, port, `the server answered with status ${response.status}`);
  const init = { status: response.status, headers };
  try {
    return new Response(noBody ? null : response.body, { ...init, statusText: response.statusText });
  } catch {
    return new Response(noBody ? null : response.body, init); // a reason phrase the browser refuses
  }
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function errorPage(status, port, reason) {
  const html = `<!doctype html><meta charset="utf-8"><meta name="viewport" content="width=device-width">
<title>Port ${port}: not reachable</title>
<style>body{font:16px system-ui,sans-serif;margin:2em;color:#222}code{background:#eee;padding:0 .3em}</style>
<h1>Port ${port} could not be opened</h1>
<p class="reason">${escapeHtml(reason)}</p>
<p>The page is fetched from the computer through the phone page, which must stay open and connected.</p>`;
  return new Response(html, { status, headers: { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' } });
}
