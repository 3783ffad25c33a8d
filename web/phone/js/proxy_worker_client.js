// The page's half of opening local pages through the proxy: registers the
// service worker and serves the requests it hands over (one MessagePort per
// request) with the proxy bridge of the current connection.

export const NO_WORKER_NOTE = 'This browser cannot open pages through the proxy here: service workers need a page served over https or from localhost.';

// Resolves with '' when pages can be opened, or with a note saying why not.
export async function startProxyWorker(bridge) {
  if (!('serviceWorker' in navigator)) return NO_WORKER_NOTE;
  navigator.serviceWorker.addEventListener('message', (e) => {
    if (e.data?.type === 'proxy-request' && e.ports[0]) serve(bridge, e.data.request, e.ports[0]);
  });
  navigator.serviceWorker.startMessages();
  try {
    // The worker sits at the site's root so that it sees every path a
    // proxied page asks for.
    await navigator.serviceWorker.register(new URL('../sw.js', import.meta.url), { scope: new URL('../', import.meta.url).pathname });
    const registration = await navigator.serviceWorker.ready;
    registration.active?.postMessage({ type: 'phone-hello' });
    return '';
  } catch (err) {
    return `The proxy's service worker could not start: ${err.message}`;
  }
}

async function serve(bridge, request, port) {
  if (!bridge.ready) {
    port.postMessage({ accepted: false, reason: 'this page is not connected to the computer' });
    return;
  }
  port.postMessage({ accepted: true });
  try {
    const response = await bridge.request(request);
    const body = response.body.buffer;
    port.postMessage({ ok: true, response: { ...response, body } }, [body]);
  } catch (err) {
    port.postMessage({ ok: false, reason: err.message });
  }
}
