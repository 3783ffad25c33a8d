// Pairing box rendering with qrcodegen.
#include "app/pairing_box.h"

#include <qrcodegen.hpp>

namespace vantrel {

namespace {

constexpr int kQuietZone = 4;

}  // namespace

std::string RenderQRHalfBlocks(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  // Keep level M exactly (no automatic boost), so every code has the same
  // density for the same payload length.
  auto segs = QrSegment::makeSegments(std::string(text).c_str());
  QrCode qr = QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, 1, 40, -1, false);

  const int size = qr.getSize();
  auto light = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= size || y >= size) return true;  // quiet zone
    return !qr.getModule(x, y);
  };
  std::string out;
  for (int y = -kQuietZone; y < size + kQuietZone; y += 2) {
    for (int x = -kQuietZone; x < size + kQuietZone; ++x) {
      bool upper = light(x, y);
      bool lower = light(x, y + 1);  // past the last row counts as light
      if (upper && lower)
        out += "\u2588";
      else if (upper)
        out += "\u2580";
      else if (lower)
        out += "\u2584";
      else
        out += ' ';
    }
    out += '\n';
  }
  return out;
}

std::string PairingBox(const SessionIdentity& id) {
  std::string out = "\n";
  out += "  ┌─ Vantrel ────────────────────────────────────┐\n";
  out += "  │ Scan this QR with the Vantrel app to connect │\n";
  out += "  └──────────────────────────────────────────────┘\n\n";
  out += RenderQRHalfBlocks(PairingPayload(id));
  out += "\n";
  out += "  Session: " + id.sessionID + "   PIN: " + id.pin + "\n";
  out += "  (QR unreadable? Try a larger font or a dark terminal theme.)\n\n";
  return out;
}

}  // namespace vantrel
