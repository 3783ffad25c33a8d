// One WebSocket to the signaling server, joined to one room as the phone.
// It knows the server's phone protocol (join-room with the PIN, joined,
// error, get-turn / turn-credentials, the relayed offer, answer and
// candidates, peer-left, owner-joined, end-session) and nothing about WebRTC.

// How long the phone waits for relay credentials before going on with what it has.
export const TURN_WAIT_MS = 2500;
const JOIN_TIMEOUT_MS = 10000;

export function signalingUrl(location) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${location.host}/ws`;
}

// Errors from the server that no retry can fix: the user has to pair anew.
const FINAL_ERRORS = new Set(['wrong pin', 'room locked', 'room does not admit phones', 'invalid room id']);
export function isFinalSignalingError(message) {
  return FINAL_ERRORS.has(message);
}

export class SignalingError extends Error {
  constructor(message, fromServer) {
    super(message);
    this.fromServer = fromServer; // true: the server's own refusal text
  }
}

// Events (EventTarget, detail in event.detail): "sdp-answer" and
// "ice-candidate" (the data), "peer-left", "owner-joined", "error" (the
// server's message after joining), "closed" (the socket ended).
export class SignalingRoom extends EventTarget {
  constructor(url, room, pin) {
    super();
    this.url = url;
    this.room = room;
    this.pin = pin;
    this.ws = null;
    this.turnWaiters = [];
    this.open = false;
  }

  // Resolves once the server has admitted the phone; rejects with a
  // SignalingError carrying the server's text ("wrong pin", "room locked"...).
  join() {
    return new Promise((resolve, reject) => {
      let joined = false;
      const ws = new WebSocket(this.url);
      this.ws = ws;
      const timer = setTimeout(() => fail(new SignalingError('the signaling server did not answer', false)), JOIN_TIMEOUT_MS);
      const fail = (err) => {
        clearTimeout(timer);
        if (!joined) { joined = true; reject(err); }
        this.close();
      };
      ws.onopen = () => this.send('join-room', { role: 'phone', pin: this.pin });
      ws.onerror = () => { if (!joined) fail(new SignalingError('cannot reach the signaling server', false)); };
      ws.onclose = () => {
        this.open = false;
        if (!joined) fail(new SignalingError('the signaling server closed the connection', false));
        else this.emit('closed');
      };
      ws.onmessage = (e) => {
        let msg;
        try { msg = JSON.parse(e.data); } catch { return; }
        if (!joined) {
          if (msg.type === 'joined') {
            joined = true; this.open = true; clearTimeout(timer); resolve();
          } else if (msg.type === 'error') {
            fail(new SignalingError(String(msg.message ?? 'refused'), true));
          }
          return;
        }
        this.dispatch(msg);
      };
    });
  }

  dispatch(msg) {
    switch (msg.type) {
      case 'turn-credentials': {
        const servers = Array.isArray(msg.iceServers) ? msg.iceServers : [];
        for (const w of this.turnWaiters.splice(0)) w(servers);
        break;
      }
      case 'sdp-answer': case 'ice-candidate': this.emit(msg.type, msg.data); break;
      case 'peer-left': case 'owner-joined': this.emit(msg.type); break;
      case 'error': this.emit('error', String(msg.message ?? '')); break;
      default: break; // other types are not for the phone
    }
  }

  // Asks for relay credentials and waits at most TURN_WAIT_MS; resolves with
  // the iceServers list, empty when none came.
  requestTurn(waitMs = TURN_WAIT_MS) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => done([]), waitMs);
      const done = (servers) => {
        clearTimeout(timer);
        const i = this.turnWaiters.indexOf(done);
        if (i >= 0) this.turnWaiters.splice(i, 1);
        resolve(servers);
      };
      this.turnWaiters.push(done);
      this.send('get-turn');
    });
  }

  send(type, data) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    const frame = data === undefined ? { type, roomId: this.room } : { type, roomId: this.room, data };
    this.ws.send(JSON.stringify(frame));
    return true;
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  close() {
    this.open = false;
    const ws = this.ws;
    if (!ws) return;
    ws.onclose = null; ws.onmessage = null; ws.onerror = null;
    if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.close();
    for (const w of this.turnWaiters.splice(0)) w([]);
  }
}
