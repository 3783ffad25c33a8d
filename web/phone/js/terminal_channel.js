// The terminal data channel as the rest of the page sees it: shell output on
// one side, the computer's in-band control frames on the other, and JSON
// control messages going out. It survives reconnects: each new peer
// connection's channel is attached in place of the old one.

// A control frame is one text message: a zero byte, "QORCTRL:", then JSON.
export const CONTROL_PREFIX = '\u0000QORCTRL:';

// Returns the control document of a message, or null for shell output.
export function controlDocument(data) {
  if (typeof data !== 'string' || !data.startsWith(CONTROL_PREFIX)) return null;
  try {
    const doc = JSON.parse(data.slice(CONTROL_PREFIX.length));
    return doc && typeof doc === 'object' && typeof doc.type === 'string' ? doc : { type: '' };
  } catch {
    return { type: '' }; // a broken frame is still not shell output
  }
}

// Events: "open" (a freshly attached channel is ready), "output" (detail:
// a string or a Uint8Array of shell output), "control" (detail: the document).
export class TerminalChannel extends EventTarget {
  constructor() {
    super();
    this.channel = null;
  }

  attach(channel) {
    this.channel = channel;
    const forward = () => this.emit('open');
    if (channel.readyState === 'open') queueMicrotask(forward);
    else channel.addEventListener('open', forward, { once: true });
    channel.addEventListener('message', (e) => {
      if (this.channel !== channel) return;
      if (typeof e.data !== 'string') { this.emit('output', new Uint8Array(e.data)); return; }
      const doc = controlDocument(e.data);
      if (doc) this.emit('control', doc);
      else this.emit('output', e.data);
    });
  }

  get isOpen() {
    return this.channel?.readyState === 'open';
  }

  // Sends one control message ({type, payload, cols, rows, port, minutes});
  // false when there is no open channel.
  send(message) {
    if (!this.isOpen) return false;
    this.channel.send(JSON.stringify(message));
    return true;
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}
