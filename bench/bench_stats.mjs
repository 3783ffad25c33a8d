// Command-line arguments and summary figures shared by the whole-agent
// benches (terminal, pairing, proxy, file receive). Not a bench itself.
import fs from 'node:fs';

// --name N: a number; --name a,b,c: a list of numbers (argList).
export const arg = (name, def) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
export const argList = (name, def) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1].split(',').map(Number) : def;
};

export const quantile = (a, q) => {
  const s = [...a].sort((x, y) => x - y);
  return s[Math.min(s.length - 1, Math.floor(s.length * q))];
};
export const median = (a) => quantile(a, 0.5);

// Megabytes (10^6 bytes) per second.
export const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1000);
export const fmt = (x, digits = 2) => (Number.isFinite(x) ? x.toFixed(digits) : String(x));

// Prints rows (arrays of cells) as a table with aligned columns; the first
// row is the heading.
export function printTable(rows) {
  const cells = rows.map((r) => r.map(String));
  const widths = cells[0].map((_, c) => Math.max(...cells.map((r) => (r[c] ?? '').length)));
  const line = (r) => r.map((cell, c) => (c === 0 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join('  ');
  console.log(line(cells[0]));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const r of cells.slice(1)) console.log(line(r));
}

// Rejects when promise has not settled after ms: a stuck transfer ends the
// bench with a message instead of hanging it.
export function deadline(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no result after ${ms / 1000} s`)), ms); }),
  ]);
}

// The process below rootPid whose command line contains text (Chromium's
// network service, say), or undefined.
export function findDescendant(rootPid, text) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone meanwhile */ }
  }
  const below = (pid) => { for (let p = parents.get(pid); p; p = parents.get(p)) if (p === rootPid) return true; return false; };
  for (const pid of parents.keys()) {
    if (!below(pid)) continue;
    try { if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(text)) return pid; } catch { /* gone */ }
  }
  return undefined;
}

// CPU seconds (user and system) used so far by a process and every process
// below it, read from /proc: the whole of a browser, say.
export function treeCpuSeconds(rootPid) {
  const ticks = 100;  // USER_HZ, the unit of /proc/<pid>/stat on Linux
  const stats = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let text;
    try { text = fs.readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
    // The command name is in parentheses and may hold spaces.
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    stats.set(Number(name), { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / ticks });
  }
  let total = 0;
  const todo = [rootPid];
  while (todo.length) {
    const pid = todo.pop();
    total += stats.get(pid)?.cpu ?? 0;
    for (const [child, s] of stats) if (s.ppid === pid) todo.push(child);
  }
  return total;
}
