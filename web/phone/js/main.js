// The browser phone's entry point: builds the views, wires them to the
// connection, and pairs from the link's fragment, from this tab's remembered
// room, or from the pairing text the user types.
import { Connection } from './connection.js';
import { signalingUrl } from './signaling.js';
import { parsePairingText, pairingTextFromFragment, rememberedPairing } from './pairing_text.js';
import { TerminalChannel } from './terminal_channel.js';
import { TerminalView } from './terminal_view.js';
import { CommandBar } from './command_bar.js';
import { PortsView } from './ports_view.js';
import { ProxyBridge } from './proxy_bridge.js';
import { startProxyWorker } from './proxy_worker_client.js';
import { FileSender } from './file_sender.js';
import { FilesView } from './files_view.js';
import { SessionNotices } from './session_notices.js';

const $ = (id) => document.getElementById(id);

// Chromium offers loopback candidates only to a page that may capture media.
// ?loopback=1 asks for that once, so the page can pair with an agent on the
// same machine (local testing).
let mediaPrimed = null;
function primeLoopback() {
  if (!new URLSearchParams(location.search).has('loopback')) return Promise.resolve();
  mediaPrimed ??= navigator.mediaDevices.getUserMedia({ audio: true })
    .then((stream) => stream.getTracks().forEach((t) => t.stop()))
    .catch(() => {});
  return mediaPrimed;
}

const connection = new Connection({ url: signalingUrl(location), storage: sessionStorage, beforePeer: primeLoopback });
const terminalChannel = new TerminalChannel();
const terminal = new TerminalView($('terminal'), terminalChannel);
new CommandBar($('command-form'), $('command'), $('complete'), terminalChannel);
const ports = new PortsView({ list: $('port-list'), form: $('add-port-form'), input: $('add-port'), refresh: $('refresh-ports'), message: $('ports-message') }, terminalChannel);
const bridge = new ProxyBridge(location.host);
const sender = new FileSender();
new FilesView({ input: $('file-input'), progress: $('file-progress'), cancel: $('file-cancel'), result: $('file-result') }, sender);
new SessionNotices({ banner: $('banner'), text: $('banner-text'), reconnect: $('reconnect') }, terminalChannel, connection);

connection.addEventListener('peer', (e) => {
  terminalChannel.attach(e.detail.terminal);
  bridge.attach(e.detail.proxy);
  sender.attach(e.detail.file);
});
connection.addEventListener('status', (e) => {
  const status = $('status');
  status.textContent = e.detail.text;
  status.dataset.state = e.detail.state;
});
connection.addEventListener('connected', () => {
  showSession(true);
  terminal.fit();
});
connection.addEventListener('failed', (e) => {
  showSession(false);
  $('pair-error').textContent = e.detail.message;
});

function showSession(paired) {
  $('pairing').hidden = paired;
  $('session').hidden = !paired;
  if (paired) $('pair-error').textContent = '';
}

function pairWith(text, automatic) {
  let pairing;
  try {
    pairing = parsePairingText(text);
  } catch (err) {
    $('pair-error').textContent = err.message;
    return;
  }
  $('pair-error').textContent = '';
  connection.pair(pairing, { automatic });
}

$('pair-form').addEventListener('submit', (e) => {
  e.preventDefault();
  pairWith($('pairing-text').value, false);
});

$('new-session').addEventListener('click', async () => {
  $('new-session').disabled = true;
  try {
    await connection.endSession();
  } catch (err) {
    $('status').textContent = `Cannot end the session: ${err.message}`;
  } finally {
    $('new-session').disabled = false;
  }
});

$('session-limit').addEventListener('change', (e) => {
  terminalChannel.send({ type: 'set-timeout', minutes: Number(e.target.value) });
});

for (const tab of document.querySelectorAll('[data-tab]')) {
  tab.addEventListener('click', () => {
    for (const other of document.querySelectorAll('[data-tab]')) {
      const selected = other === tab;
      other.setAttribute('aria-selected', String(selected));
      $(`tab-${other.dataset.tab}`).hidden = !selected;
    }
    if (tab.dataset.tab === 'terminal') { terminal.fit(); terminal.focus(); }
  });
}

startProxyWorker(bridge).then((note) => ports.setProxyNote(note));

// A link such as https://host/#QOR|qor-12345|0420 pairs at once; the
// fragment is dropped from the address so the PIN does not stay in history.
const fromLink = pairingTextFromFragment(location.hash);
if (fromLink) {
  history.replaceState(null, '', location.pathname + location.search);
  $('pairing-text').value = fromLink;
  pairWith(fromLink, false);
} else {
  const remembered = rememberedPairing(sessionStorage);
  if (remembered) {
    showSession(true);
    connection.pair(remembered, { automatic: true });
  }
}

// For debugging from the browser's console (and for the end-to-end tests).
window.vantrel = { connection, terminal, bridge, sender };
