// The computer's allowed ports: the "ports" list (with the Metro and
// Flutter servers marked), adding and removing a port, checking what answers
// on one, and a link that opens a port's page through the proxy.

// Where the service worker (sw.js) serves a port's pages.
function proxyPath(port) {
  return `/proxy/${port}/`;
}

const CHECK_TEXT = {
  metro: 'Metro bundler',
  flutter: 'Flutter web app',
  http: 'HTTP server',
  dead: 'nothing answers',
};

function validPort(value) {
  const n = Number(value);
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

export class PortsView {
  // elements: { list, form, input, refresh, message }
  constructor(elements, terminalChannel) {
    this.el = elements;
    this.channel = terminalChannel;
    this.ports = [];
    this.metro = new Set();
    this.flutter = new Set();
    this.checks = new Map();
    this.proxyNote = '';
    terminalChannel.addEventListener('open', () => this.refresh());
    terminalChannel.addEventListener('control', (e) => this.onControl(e.detail));
    elements.refresh.addEventListener('click', () => this.refresh());
    elements.form.addEventListener('submit', (e) => {
      e.preventDefault();
      const port = validPort(elements.input.value);
      if (port === null) { this.say('A port is a whole number from 1 to 65535.'); return; }
      if (this.channel.send({ type: 'add-port', port })) { elements.input.value = ''; this.say(`Adding port ${port}...`); }
    });
  }

  // Shown under the list when pages cannot be opened through the proxy.
  setProxyNote(text) {
    this.proxyNote = text;
    this.render();
  }

  refresh() {
    if (this.channel.send({ type: 'list-ports' })) this.say('Looking for servers...');
  }

  onControl(doc) {
    if (doc.type === 'ports') {
      this.ports = Array.isArray(doc.ports) ? doc.ports : [];
      this.metro = new Set(Array.isArray(doc.metro) ? doc.metro : []);
      this.flutter = new Set(Array.isArray(doc.flutter) ? doc.flutter : []);
      this.say(this.ports.length ? '' : 'No port is allowed on the computer yet.');
      this.render();
    } else if (doc.type === 'port-check') {
      this.checks.set(doc.port, String(doc.result));
      this.render();
    }
  }

  say(text) {
    this.el.message.textContent = text;
  }

  render() {
    const list = this.el.list;
    list.replaceChildren();
    for (const port of [...this.ports].sort((a, b) => a - b)) {
      const row = document.createElement('li');
      row.className = 'port-row';
      row.dataset.port = String(port);
      const name = document.createElement('span');
      name.className = 'port-number';
      name.textContent = String(port);
      row.append(name);
      for (const [set, label] of [[this.metro, 'Metro'], [this.flutter, 'Flutter']]) {
        if (!set.has(port)) continue;
        const badge = document.createElement('span');
        badge.className = `badge badge-${label.toLowerCase()}`;
        badge.textContent = label;
        row.append(badge);
      }
      const check = document.createElement('span');
      check.className = 'port-check';
      const result = this.checks.get(port);
      check.textContent = result ? CHECK_TEXT[result] ?? result : '';
      row.append(check);
      const open = document.createElement('a');
      open.className = 'button';
      open.textContent = 'Open';
      open.href = proxyPath(port);
      open.target = '_blank';
      open.rel = 'noopener';
      if (this.proxyNote) open.setAttribute('aria-disabled', 'true');
      row.append(open,
        this.button('Check', () => this.channel.send({ type: 'check-port', port })),
        this.button('Remove', () => this.channel.send({ type: 'remove-port', port })));
      list.append(row);
    }
    if (this.proxyNote) {
      const note = document.createElement('li');
      note.className = 'note';
      note.textContent = this.proxyNote;
      list.append(note);
    }
  }

  button(text, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.addEventListener('click', onClick);
    return b;
  }
}
