// The whole system for tests of the browser phone: the reference signaling
// server serving web/phone, the agent headless in a temporary home, and
// Chromium. Output of the child processes is collected so tests can wait
// for log lines with a deadline.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, tmpDir } from './webrtc_harness.mjs';

export const buildDir = process.env.VANTREL_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../../build');
export const webDir = path.resolve(import.meta.dirname, '../../../web/phone');

export async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// Collects a child's output; wait(stream, re, ms) resolves with the first
// match of re in everything the stream has printed so far or prints later.
export function watch(child) {
  const out = { stdout: '', stderr: '' };
  const waiters = [];
  const check = () => {
    for (const w of [...waiters]) {
      const m = out[w.stream].match(w.re);
      if (m) { waiters.splice(waiters.indexOf(w), 1); clearTimeout(w.timer); w.resolve(m); }
    }
  };
  child.stdout.on('data', (d) => { out.stdout += d; check(); });
  child.stderr.on('data', (d) => { out.stderr += d; check(); });
  out.wait = (stream, re, ms = 20000) => new Promise((resolve, reject) => {
    const w = { stream, re, resolve };
    w.timer = setTimeout(() => {
      waiters.splice(waiters.indexOf(w), 1);
      reject(new Error(`no ${re} on ${stream} within ${ms} ms:\n${out[stream].slice(-3000)}`));
    }, ms);
    waiters.push(w);
    check();
  });
  out.count = (stream, re) => (out[stream].match(new RegExp(re.source, 'g')) ?? []).length;
  return out;
}

async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

// Starts the signaling server on a free loopback port, serving the browser
// phone at "/". Resolves with { port, origin, out, stop }.
export async function startSignal() {
  // The page loads xterm.js from its own node_modules (scripts/deps.sh installs it).
  if (!fs.existsSync(path.join(webDir, 'node_modules/@xterm/xterm/lib/xterm.mjs'))) {
    throw new Error(`${webDir}/node_modules is missing: run npm ci there (scripts/test does)`);
  }
  const port = await freePort();
  const child = spawn(path.join(buildDir, 'vantrel-signal'), ['-listen', `127.0.0.1:${port}`, '-web-dir', webDir], { stdio: ['ignore', 'pipe', 'pipe'] });
  const out = watch(child);
  await out.wait('stderr', /listening/);
  return { port, origin: `http://127.0.0.1:${port}`, out, stop: () => stopChild(child) };
}

// Starts the agent headless against the signaling server, allowing the given
// ports, with extra environment variables in env. Resolves with { out, home,
// pairing: {room, pin, text}, signal(name), stop }.
export async function startAgent(signal, allowPorts, env = {}) {
  const home = tmpDir('vantrel-phone-home-');
  const args = ['-headless'];
  if (allowPorts.length) args.push('-allow-ports', allowPorts.join(','));
  const child = spawn(path.join(buildDir, 'vantrel'), args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: home, SHELL: '/bin/sh', VANTREL_SIGNALING_URL: `ws://127.0.0.1:${signal.port}/ws`, VANTREL_STUN_URL: '', ...env },
  });
  const out = watch(child);
  await out.wait('stderr', /\[status\] Waiting for Mobile Device\.\.\./);
  return { out, home, pairing: latestPairing(out), signal: (name) => child.kill(name), stop: () => stopChild(child) };
}

// The room and PIN of the last pairing box the agent printed.
export function latestPairing(agentOut) {
  const all = [...agentOut.stdout.matchAll(/Session: (qor-\d+)   PIN: (\d{4})/g)];
  if (!all.length) throw new Error(`no pairing box on the agent's stdout:\n${agentOut.stdout}`);
  const [, room, pin] = all.at(-1);
  return { room, pin, text: `QOR|${room}|${pin}` };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true });
}
