// DTLS record header writing and the anti-replay window.
#include "webrtc/dtls_records.h"

namespace vantrel::webrtc {

// Fields are big-endian; only the low 48 bits of `sequence` and the low 16 bits of `length` are
// written, and `out` must hold kDtlsHeaderSize bytes.
void WriteDtlsHeader(uint8_t* out, uint8_t type, uint16_t epoch, uint64_t sequence, size_t length) {
  out[0] = type;
  out[1] = static_cast<uint8_t>(kDtls12Version >> 8);
  out[2] = static_cast<uint8_t>(kDtls12Version);
  out[3] = static_cast<uint8_t>(epoch >> 8);
  out[4] = static_cast<uint8_t>(epoch);
  // Most significant byte first: 0x0102030405 gives out[5..10] = 00 01 02 03 04 05.
  for (int i = 0; i < 6; ++i) out[5 + i] = static_cast<uint8_t>(sequence >> (8 * (5 - i)));
  out[11] = static_cast<uint8_t>(length >> 8);
  out[12] = static_cast<uint8_t>(length);
}

void DtlsReplayWindow::SeenThrough(uint64_t sequence) {
  if (any_ && sequence <= top_) return;
  any_ = true;
  top_ = sequence;
  // With every bit set, top_ and the 63 numbers below it all count as seen, so Fresh refuses them.
  bits_ = ~uint64_t{0};
}

bool DtlsReplayWindow::Fresh(uint64_t sequence) const {
  if (!any_ || sequence > top_) return true;
  uint64_t behind = top_ - sequence;
  // For example, with top_ 100, sequence 36 is 64 behind and is refused as too old to tell.
  if (behind >= 64) return false;
  return (bits_ >> behind & 1) == 0;
}

void DtlsReplayWindow::Accept(uint64_t sequence) {
  if (!any_) {
    any_ = true;
    top_ = sequence;
    bits_ = 1;
    return;
  }
  if (sequence > top_) {
    uint64_t shift = sequence - top_;
    // Shifting a 64-bit value by 64 or more is undefined, so a jump that large clears the window
    // explicitly.
    bits_ = shift >= 64 ? 0 : bits_ << shift;
    bits_ |= 1;
    top_ = sequence;
    return;
  }
  uint64_t behind = top_ - sequence;
  if (behind < 64) bits_ |= uint64_t{1} << behind;
}

}  // namespace vantrel::webrtc
