// The pairing text shown by the computer ("QOR|qor-N|PIN"): parsing,
// reading it from a link's fragment, and remembering the room for this tab so
// that a reload or a lost connection can pair again without retyping it.

const PAIRING_TEXT = /^QOR\|(qor-(?:0|[1-9][0-9]{0,4}))\|([0-9]{4})$/;
const STORAGE_KEY = 'vantrel.pairing';

export const PAIRING_TEXT_HINT = 'Enter the pairing text shown on the computer, like QOR|qor-12345|0420';

// Returns { room, pin }; throws an Error whose message tells the user what is wrong.
export function parsePairingText(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') throw new Error(PAIRING_TEXT_HINT);
  const match = PAIRING_TEXT.exec(trimmed);
  if (!match) {
    throw new Error(`"${trimmed.slice(0, 40)}" is not a pairing text: it must look like QOR|qor-12345|0420 (session, then a four-digit PIN)`);
  }
  return { room: match[1], pin: match[2] };
}

// The text after "#" of a link such as https://host/#QOR|qor-12345|0420, or
// null when the fragment holds none. Bars may arrive percent-encoded.
export function pairingTextFromFragment(hash) {
  if (!hash || hash.length < 2) return null;
  let text = hash.slice(1);
  try { text = decodeURIComponent(text); } catch { return null; }
  return text.startsWith('QOR|') ? text : null;
}

export function rememberPairing(storage, pairing) {
  storage.setItem(STORAGE_KEY, JSON.stringify({ room: pairing.room, pin: pairing.pin }));
}

export function forgetPairing(storage) {
  storage.removeItem(STORAGE_KEY);
}

export function rememberedPairing(storage) {
  try {
    const saved = JSON.parse(storage.getItem(STORAGE_KEY) ?? 'null');
    if (!saved) return null;
    return parsePairingText(`QOR|${saved.room}|${saved.pin}`);
  } catch {
    return null;
  }
}
