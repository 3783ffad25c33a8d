// The whole system for tests of the browser phone: the reference signaling
// server serving web/phone, the agent headless in a temporary home, and
// Chromium. Output of the child processes is collected so tests can wait
// for log lines with a deadline.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS } from './webrtc_harness.mjs';
import { buildDir, freePort, watch, startAgent as startHarnessAgent, startSignal as startServer } from './agent_harness.mjs';

export { buildDir, freePort, watch };
export const webDir = path.resolve(import.meta.dirname, '../../../web/phone');

// Starts the signaling server on a free loopback port, serving the browser
// phone at "/". Resolves with { port, origin, out, stop }.
export async function startSignal() {
  // The page loads xterm.js from its own node_modules (scripts/deps.sh installs it).
  if (!fs.existsSync(path.join(webDir, 'node_modules/@xterm/xterm/lib/xterm.mjs'))) {
    throw new Error(`${webDir}/node_modules is missing: run npm ci there (scripts/test does)`);
  }
  const { port, out, stop } = await startServer({ args: ['-web-dir', webDir] });
  return { port, origin: `http://127.0.0.1:${port}`, out, stop };
}

// Starts the agent headless against the signaling server, allowing the given
// ports, with extra environment variables in env. Resolves with { out, home,
// pairing: {room, pin, text}, signal(name), stop }.
export async function startAgent(signal, allowPorts, env = {}) {
  const agent = await startHarnessAgent({ signalUrl: `ws://127.0.0.1:${signal.port}/ws`, allowPorts, env });
  return { out: agent.out, home: agent.home, pairing: latestPairing(agent.out), signal: (name) => agent.child.kill(name), stop: () => agent.stop() };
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
