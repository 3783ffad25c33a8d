// A TCP relay on 127.0.0.1 that holds every byte one client sends to the
// target for a fixed time, in order, and passes the other direction through.
// Put in front of the signaling server for the agent only, it makes the
// agent's requests (and so the server's replies to them) arrive late while
// what the phone sends still reaches the agent at once.
import net from 'node:net';

export async function startDelayProxy({ targetPort, delayMs }) {
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    sockets.add(client); sockets.add(upstream);
    let tail = Promise.resolve();
    client.on('data', (chunk) => {
      const due = Date.now() + delayMs;
      tail = tail.then(() => new Promise((r) => setTimeout(r, Math.max(0, due - Date.now()))))
        .then(() => { if (!upstream.destroyed) upstream.write(chunk); });
    });
    client.on('end', () => { tail = tail.then(() => upstream.end()); });
    upstream.pipe(client);
    const drop = () => { client.destroy(); upstream.destroy(); sockets.delete(client); sockets.delete(upstream); };
    client.on('error', drop); upstream.on('error', drop);
    client.on('close', () => tail.then(drop)); upstream.on('close', drop);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}
