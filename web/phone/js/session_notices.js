// The computer's notices about the session, shown in a banner: the limit
// is near, the limit was reached (the connection is dropped but the session
// kept, so the user reconnects by choice), or the session was ended on the
// computer (a new pairing text is needed).

export class SessionNotices {
  // elements: { banner, text, reconnect }
  constructor(elements, terminalChannel, connection) {
    this.el = elements;
    this.connection = connection;
    terminalChannel.addEventListener('control', (e) => this.onControl(e.detail));
    elements.reconnect.addEventListener('click', () => {
      this.hide();
      connection.reconnect();
    });
    connection.addEventListener('connected', () => {
      if (this.el.banner.dataset.kind !== 'expiring') this.hide();
    });
  }

  onControl(doc) {
    switch (doc.type) {
      case 'session-expiring':
        this.show('expiring', `The session limit is near: the connection ends in ${Number(doc.minutes) || 5} minutes.`, false);
        break;
      case 'session-expired':
        this.connection.holdAfterExpiry();
        this.show('expired', 'The session limit was reached and the connection was closed. The terminal keeps running on the computer.', true);
        break;
      case 'session-killed':
        this.show('killed', 'The session was ended on the computer.', false);
        this.connection.finish('The session was ended on the computer. Enter the new pairing text it shows.');
        break;
      default:
        break;
    }
  }

  show(kind, text, offerReconnect) {
    this.el.banner.dataset.kind = kind;
    this.el.text.textContent = text;
    this.el.reconnect.hidden = !offerReconnect;
    this.el.banner.hidden = false;
  }

  hide() {
    this.el.banner.hidden = true;
    delete this.el.banner.dataset.kind;
  }
}
