// Pairing and staying paired: joins the room as the phone, fetches relay
// credentials, builds the peer connection and offers, and when the
// connection is lost (the computer rebuilt it, the network dropped, the page
// was reloaded) pairs again in the same room. The room and PIN are kept in
// sessionStorage so a reload of this tab finds them again.
import { SignalingRoom, isFinalSignalingError } from './signaling.js';
import { PeerLink } from './peer.js';
import { forgetPairing, rememberPairing } from './pairing_text.js';

const RETRY_DELAYS_MS = [300, 1000, 2000, 4000, 8000];
const MAX_RETRY_DELAY_MS = 10000;
// An automatic retry gives up after this many failed joins in a row (about
// a minute and a half): the room is most likely gone.
const MAX_AUTOMATIC_ATTEMPTS = 12;
// Channels that are not open this long after the offer count as a lost connection.
const CONNECT_TIMEOUT_MS = 30000;
// After "end-session", how long to wait for the computer to leave the room.
const END_SESSION_WAIT_MS = 3000;

// Events (detail in event.detail):
//   "status"  {state, text}: for the status line. States: idle, joining,
//             connecting, connected, reconnecting, waiting, paused, ended.
//   "peer"    the new PeerLink's channels {terminal, file, proxy}.
//   "connected"  every channel of the current peer connection is open.
//   "failed"  {message}: pairing is over until the user enters a pairing text.
export class Connection extends EventTarget {
  // url: the signaling WebSocket; storage: sessionStorage; beforePeer: an
  // optional async hook run before each peer connection is made.
  constructor({ url, storage, beforePeer }) {
    super();
    this.url = url;
    this.storage = storage;
    this.beforePeer = beforePeer ?? (async () => {});
    this.generation = 0;
    this.room = null;
    this.peer = null;
    this.pairing = null;
    this.iceServers = [];
    this.state = 'idle';
    this.attempts = 0;
    this.retryTimer = null;
    this.connectTimer = null;
    this.holdReconnect = false;
  }

  // Pairs with the computer. automatic: a reload or a retry, not the user's
  // typing; such joins are retried while the room cannot be reached.
  async pair(pairing, { automatic = false } = {}) {
    const gen = this.reset();
    this.pairing = pairing;
    this.holdReconnect = false;
    if (!automatic) this.attempts = 0;
    this.setStatus(automatic ? 'reconnecting' : 'joining', `Joining ${pairing.room}...`);
    const room = new SignalingRoom(this.url, pairing.room, pairing.pin);
    this.room = room;
    try {
      await room.join();
    } catch (err) {
      if (gen !== this.generation) return;
      this.room = null;
      if (err.fromServer && isFinalSignalingError(err.message)) {
        this.fail(err.message);
      } else if (automatic && this.attempts + 1 < MAX_AUTOMATIC_ATTEMPTS) {
        this.scheduleRejoin(err.message);
      } else if (automatic && err.message === 'room not found') {
        // The computer has most likely moved on to a new session.
        this.finish('This session is no longer open on the computer (room not found). Enter the pairing text it shows now.');
      } else {
        this.fail(err.message);
      }
      return;
    }
    if (gen !== this.generation) { room.close(); return; }
    rememberPairing(this.storage, pairing);
    this.wireRoom(room, gen);
    this.setStatus('connecting', 'Joined; asking for relay servers...');
    this.iceServers = await room.requestTurn();
    if (gen !== this.generation) return;
    await this.startPeer(gen);
  }

  wireRoom(room, gen) {
    const current = () => gen === this.generation && this.room === room;
    room.addEventListener('sdp-answer', (e) => {
      if (current()) this.peer?.applyAnswer(e.detail).catch((err) => this.onLost(`bad answer: ${err.message}`));
    });
    room.addEventListener('ice-candidate', (e) => { if (current()) this.peer?.addCandidate(e.detail); });
    room.addEventListener('peer-left', () => {
      if (current() && this.state !== 'ended') this.setStatus('waiting', 'The computer left the room; waiting for it to come back...');
    });
    room.addEventListener('owner-joined', () => {
      // The computer is back with a fresh connection of its own: offer again.
      if (current() && this.state !== 'ended') this.startPeer(gen);
    });
    room.addEventListener('error', (e) => {
      // After joining, the server only refuses when another phone took our place.
      if (current()) this.fail(e.detail);
    });
    room.addEventListener('closed', () => {
      if (!current()) return;
      this.room = null;
      // A peer connection that is up does not need signaling; one that is
      // not up cannot get anywhere without it: pair again.
      if (this.peer?.pc.connectionState !== 'connected' && this.state !== 'ended') this.onLost('signaling connection closed');
    });
  }

  async startPeer(gen) {
    this.peer?.close();
    this.peer = null;
    clearTimeout(this.connectTimer);
    await this.beforePeer();
    if (gen !== this.generation || !this.room) return;
    const room = this.room;
    const peer = new PeerLink(this.iceServers, (type, data) => room.send(type, data));
    this.peer = peer;
    peer.addEventListener('state', (e) => {
      if (this.peer !== peer) return;
      if (e.detail === 'disconnected') this.setStatus('reconnecting', 'Connection interrupted; waiting for it to recover...');
      if (e.detail === 'connected' && this.state === 'reconnecting' && peer.allChannelsOpen) this.setStatus('connected', `Connected to ${this.pairing.room}`);
      if (e.detail === 'connecting' && this.state !== 'connected') this.setStatus('connecting', 'Connecting to the computer...');
    });
    peer.addEventListener('channels-open', () => {
      if (this.peer !== peer) return;
      clearTimeout(this.connectTimer);
      this.attempts = 0;
      this.setStatus('connected', `Connected to ${this.pairing.room}`);
      this.emit('connected');
    });
    peer.addEventListener('lost', (e) => { if (this.peer === peer) this.onLost(e.detail); });
    this.emit('peer', peer.channels);
    this.connectTimer = setTimeout(() => { if (this.peer === peer) this.onLost('no connection after 30 s'); }, CONNECT_TIMEOUT_MS);
    this.setStatus('connecting', 'Connecting to the computer...');
    try {
      await peer.offer();
    } catch (err) {
      if (this.peer === peer) this.onLost(`cannot make an offer: ${err.message}`);
    }
  }

  onLost(reason) {
    if (this.state === 'ended' || this.state === 'idle') return;
    if (this.holdReconnect) {
      this.teardown();
      this.setStatus('paused', 'Session limit reached. Reconnect to start a new session window.');
      return;
    }
    this.scheduleRejoin(reason);
  }

  // Pairs again from scratch in the same room: a fresh WebSocket and join make
  // the computer build a fresh peer connection, whatever state its old one is in.
  scheduleRejoin(reason) {
    const pairing = this.pairing;
    const gen = this.reset();
    const delay = RETRY_DELAYS_MS[this.attempts] ?? MAX_RETRY_DELAY_MS;
    this.attempts += 1;
    this.setStatus('reconnecting', `Connection lost (${reason}); pairing again in ${(delay / 1000).toFixed(1)} s...`);
    this.retryTimer = setTimeout(() => {
      if (gen === this.generation) this.pair(pairing, { automatic: true }).then(() => {}, () => {});
    }, delay);
  }

  // The user asks to connect again (after the session limit, or a failure).
  reconnect() {
    if (!this.pairing) return;
    this.attempts = 0;
    this.pair(this.pairing, { automatic: true });
  }

  // The computer said the session limit is reached: it drops the connection
  // but keeps the session; do not reconnect until the user asks.
  holdAfterExpiry() {
    this.holdReconnect = true;
  }

  // Asks the computer for a new session (new room and PIN): "end-session"
  // over signaling, then wait for the computer to leave the room.
  async endSession() {
    const room = this.room;
    if (!room || !room.open) throw new Error('not connected to the signaling server');
    this.setStatus('ended', 'Ending the session...');
    const left = new Promise((resolve) => {
      const timer = setTimeout(resolve, END_SESSION_WAIT_MS);
      room.addEventListener('peer-left', () => { clearTimeout(timer); resolve(); }, { once: true });
    });
    room.send('end-session');
    await left;
    this.finish('Session ended. Enter the new pairing text shown on the computer.');
  }

  // The session is gone (ended here, or killed on the computer).
  finish(message) {
    forgetPairing(this.storage);
    this.reset();
    this.pairing = null;
    this.setStatus('ended', message);
    this.emit('failed', { message });
  }

  fail(message) {
    if (isFinalSignalingError(message)) forgetPairing(this.storage);
    this.reset();
    this.setStatus('idle', message);
    this.emit('failed', { message });
  }

  // Drops the socket, the peer connection and any pending retry; returns the
  // new generation, which async steps of older attempts compare against.
  reset() {
    this.teardown();
    clearTimeout(this.retryTimer);
    return ++this.generation;
  }

  teardown() {
    clearTimeout(this.connectTimer);
    this.peer?.close();
    this.peer = null;
    this.room?.close();
    this.room = null;
  }

  setStatus(state, text) {
    this.state = state;
    this.emit('status', { state, text });
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}
