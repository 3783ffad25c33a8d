// The remote shell on screen: xterm.js fed from the terminal channel. Keys
// go out as "input" messages, the size as "resize" whenever the view is
// fitted, and every freshly opened channel asks for a replay so that the
// scrollback repaints after a reload or a reconnect (the computer sends
// ESC c, the scrollback, then "replay-done").
import { Terminal } from '../node_modules/@xterm/xterm/lib/xterm.mjs';
import { FitAddon } from '../node_modules/@xterm/addon-fit/lib/addon-fit.mjs';

export class TerminalView extends EventTarget {
  constructor(container, terminalChannel) {
    super();
    this.channel = terminalChannel;
    this.container = container;
    this.replaying = false;
    this.term = new Terminal({ cursorBlink: true, scrollback: 10000, fontSize: 14 });
    this.fitAddon = new FitAddon();
    this.term.loadAddon(this.fitAddon);
    this.term.open(container);
    const sendInput = (payload) => this.channel.send({ type: 'input', payload });
    this.term.onData(sendInput);
    this.term.onBinary(sendInput);
    this.term.onResize(({ cols, rows }) => this.channel.send({ type: 'resize', cols, rows }));
    new ResizeObserver(() => this.fit()).observe(container);

    terminalChannel.addEventListener('open', () => {
      this.fit();
      this.channel.send({ type: 'resize', cols: this.term.cols, rows: this.term.rows });
      this.replaying = true;
      this.channel.send({ type: 'request-replay' });
    });
    terminalChannel.addEventListener('output', (e) => this.term.write(e.detail));
    terminalChannel.addEventListener('control', (e) => {
      if (e.detail.type !== 'replay-done') return;
      this.replaying = false;
      this.dispatchEvent(new Event('replayed'));
    });
  }

  // Fits rows and columns to the container; a hidden container has no size
  // and is left alone until it is shown.
  fit() {
    if (this.container.clientWidth === 0 || this.container.clientHeight === 0) return;
    this.fitAddon.fit();
  }

  focus() {
    this.term.focus();
  }

  // The visible lines and scrollback as text, one string per line.
  lines() {
    const buffer = this.term.buffer.active;
    const out = [];
    for (let i = 0; i < buffer.length; i++) out.push(buffer.getLine(i)?.translateToString(true) ?? '');
    return out;
  }
}
