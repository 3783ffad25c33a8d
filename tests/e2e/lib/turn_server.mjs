// Debian's coturn on 127.0.0.1 for relay tests: UDP and TCP on one random
// port, loopback peers allowed, and either long-term credentials (a user and
// password) or a shared secret from which the signaling server derives
// time-limited credentials.
import { spawn } from 'node:child_process';
import net from 'node:net';

// Resolves once something accepts TCP connections on 127.0.0.1:port.
export async function waitForTcp(port, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const ok = await new Promise((r) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); r(true); });
      s.on('error', () => r(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error('coturn did not start');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Resolves with { port, user, password, secret, url(transport), stop() }.
// With `secret`, coturn checks credentials made from it (use-auth-secret)
// instead of the fixed user.
export async function startTurn({ user = 'vantrel', password = 'relay-secret-7f3a9c', secret } = {}) {
  const port = 20000 + Math.floor(Math.random() * 20000);
  const auth = secret ? ['--use-auth-secret', `--static-auth-secret=${secret}`] : ['--lt-cred-mech', `--user=${user}:${password}`];
  const child = spawn('turnserver', ['-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1',
    `--listening-port=${port}`, `--min-port=${port + 1}`, `--max-port=${port + 200}`,
    ...auth, '--realm=vantrel.test', '--allow-loopback-peers',
    '--no-tls', '--no-dtls', '--no-cli', '--log-file=stdout', '--simple-log'], { stdio: 'ignore' });
  await waitForTcp(port, 10000);
  return {
    port, user, password, secret,
    url: (transport = 'udp') => `turn:127.0.0.1:${port}` + (transport === 'tcp' ? '?transport=tcp' : ''),
    stop() { child.kill('SIGTERM'); },
  };
}
