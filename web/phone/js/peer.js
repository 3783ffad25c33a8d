// One WebRTC peer connection to the computer, with the data channels the
// phone opens: one terminal, the file channel and the proxy channel. The
// phone always offers; the computer answers. Candidates trickle both ways
// through the caller's send function.

export const TERMINAL_LABEL = 'qor-term-1';
export const FILE_LABEL = 'qor-file';
export const PROXY_LABEL = 'qor-proxy';

// Events: "state" (detail: the connection state name), "lost" (the connection
// failed or closed without our asking), "channels-open" (every channel is open).
export class PeerLink extends EventTarget {
  // sendSignal(type, data) forwards "sdp-offer" and "ice-candidate".
  constructor(iceServers, sendSignal) {
    super();
    this.sendSignal = sendSignal;
    this.pc = new RTCPeerConnection({ iceServers });
    this.closedByUs = false;
    this.lostReported = false;
    this.remoteSet = false;
    this.earlyCandidates = [];
    this.channels = {
      terminal: this.openChannel(TERMINAL_LABEL),
      file: this.openChannel(FILE_LABEL),
      proxy: this.openChannel(PROXY_LABEL),
    };
    this.pc.onicecandidate = (e) => {
      // The end of gathering is not announced: the computer does not expect it.
      if (e.candidate && e.candidate.candidate) this.sendSignal('ice-candidate', e.candidate.toJSON());
    };
    this.pc.onconnectionstatechange = () => {
      const state = this.pc.connectionState;
      this.emit('state', state);
      if (state === 'failed' || state === 'closed') this.reportLost(`connection ${state}`);
    };
    let openCount = 0;
    for (const ch of Object.values(this.channels)) {
      ch.addEventListener('open', () => { if (++openCount === 3) this.emit('channels-open'); });
      // The computer closing a channel (a rebuild, the session limit) ends
      // this connection as far as the phone is concerned.
      ch.addEventListener('close', () => this.reportLost(`channel ${ch.label} closed`));
    }
  }

  get allChannelsOpen() {
    return Object.values(this.channels).every((ch) => ch.readyState === 'open');
  }

  openChannel(label) {
    const ch = this.pc.createDataChannel(label);
    ch.binaryType = 'arraybuffer';
    return ch;
  }

  async offer() {
    const offer = await this.pc.createOffer();
    await this.pc.setLocalDescription(offer);
    this.sendSignal('sdp-offer', { type: 'offer', sdp: this.pc.localDescription.sdp });
  }

  async applyAnswer(answer) {
    if (this.closedByUs || this.remoteSet || !answer) return;
    await this.pc.setRemoteDescription(answer);
    this.remoteSet = true;
    for (const c of this.earlyCandidates.splice(0)) await this.addCandidate(c);
  }

  async addCandidate(candidate) {
    if (this.closedByUs || !candidate) return;
    if (!this.remoteSet) { this.earlyCandidates.push(candidate); return; }
    // A candidate the browser cannot use is no reason to give up on the others.
    await this.pc.addIceCandidate(candidate).catch(() => {});
  }

  reportLost(reason) {
    if (this.closedByUs || this.lostReported) return;
    this.lostReported = true;
    this.emit('lost', reason);
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  close() {
    this.closedByUs = true;
    this.pc.close();
  }
}
