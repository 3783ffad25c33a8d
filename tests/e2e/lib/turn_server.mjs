// Debian's coturn on 127.0.0.1 for relay tests: UDP and TCP on one random
// port, TLS on another if asked, loopback peers allowed, and either
// long-term credentials (a user and password) or a shared secret from which
// the signaling server derives time-limited credentials.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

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

// A throwaway self-signed certificate and key for coturn's TLS listener.
function tlsFiles() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-turn-'));
  const cert = path.join(dir, 'cert.pem'), key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1'], { stdio: 'ignore' });
  return { dir, cert, key };
}

// Resolves with { port, tlsPort, user, password, secret, url(transport),
// stop() }. With `secret`, coturn checks credentials made from it
// (use-auth-secret) instead of the fixed user. With `tls`, it also listens
// for TLS on tlsPort (url('tls') is its turns: address).
export async function startTurn({ user = 'vantrel', password = 'relay-secret-7f3a9c', secret, tls = false } = {}) {
  const port = 20000 + Math.floor(Math.random() * 20000);
  const tlsPort = tls ? port + 201 : undefined;
  const auth = secret ? ['--use-auth-secret', `--static-auth-secret=${secret}`] : ['--lt-cred-mech', `--user=${user}:${password}`];
  let tlsArgs = ['--no-tls'], tlsDir;
  if (tls) {
    const { dir, cert, key } = tlsFiles();
    tlsDir = dir;
    tlsArgs = [`--tls-listening-port=${tlsPort}`, `--cert=${cert}`, `--pkey=${key}`];
  }
  const child = spawn('turnserver', ['-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1',
    `--listening-port=${port}`, `--min-port=${port + 1}`, `--max-port=${port + 200}`,
    ...auth, ...tlsArgs, '--realm=vantrel.test', '--allow-loopback-peers',
    '--no-dtls', '--no-cli', '--log-file=stdout', '--simple-log'], { stdio: 'ignore' });
  await waitForTcp(port, 10000);
  if (tls) await waitForTcp(tlsPort, 10000);
  return {
    port, tlsPort, user, password, secret,
    url: (transport = 'udp') => (transport === 'tls' ? `turns:127.0.0.1:${tlsPort}`
      : `turn:127.0.0.1:${port}` + (transport === 'tcp' ? '?transport=tcp' : '')),
    stop() {
      child.kill('SIGTERM');
      if (tlsDir) fs.rmSync(tlsDir, { recursive: true, force: true });
    },
  };
}
