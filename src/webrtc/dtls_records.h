// DTLS 1.2 record framing (RFC 6347 4.1): walking the records of one
// datagram, and the sliding window that refuses a record seen before. Pure
// functions and a value type; callers serialize access themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::webrtc {

inline constexpr size_t kDtlsHeaderSize = 13;
inline constexpr uint16_t kDtls12Version = 0xfefd;
inline constexpr uint8_t kDtlsAlert = 21;
inline constexpr uint8_t kDtlsHandshake = 22;
inline constexpr uint8_t kDtlsApplicationData = 23;
inline constexpr uint64_t kDtlsMaxSequence = (uint64_t{1} << 48) - 1;

struct DtlsRecord {
  uint8_t type = 0;
  uint16_t version = 0;
  uint16_t epoch = 0;
  uint64_t sequence = 0;              // 48 bits
  std::span<const uint8_t> header;    // the 13 bytes as received
  std::span<const uint8_t> fragment;  // what the length field covers
};

// Calls f(const DtlsRecord&) for each whole record of the datagram, in order;
// a truncated tail is ignored, as a receiver must.
template <typename F>
void ForEachDtlsRecord(std::span<const uint8_t> datagram, F&& f) {
  size_t at = 0;
  while (datagram.size() - at >= kDtlsHeaderSize) {
    const uint8_t* h = datagram.data() + at;
    size_t length = size_t{h[11]} << 8 | h[12];
    if (datagram.size() - at - kDtlsHeaderSize < length) return;
    DtlsRecord r;
    r.type = h[0];
    r.version = static_cast<uint16_t>(h[1] << 8 | h[2]);
    r.epoch = static_cast<uint16_t>(h[3] << 8 | h[4]);
    for (int i = 5; i < 11; ++i) r.sequence = r.sequence << 8 | h[i];
    r.header = {h, kDtlsHeaderSize};
    r.fragment = {h + kDtlsHeaderSize, length};
    f(static_cast<const DtlsRecord&>(r));
    at += kDtlsHeaderSize + length;
  }
}

// Writes the 13-byte header for a record of `length` fragment bytes.
void WriteDtlsHeader(uint8_t* out, uint8_t type, uint16_t epoch, uint64_t sequence, size_t length);

// Anti-replay window of one epoch (RFC 6347 4.1.2.6): remembers the highest
// sequence number accepted and which of the 64 below it were.
class DtlsReplayWindow {
 public:
  // Treats every number up to and including `sequence` as already seen.
  void SeenThrough(uint64_t sequence);
  bool Fresh(uint64_t sequence) const;  // not seen, and not too old to tell
  void Accept(uint64_t sequence);       // after the record authenticated

 private:
  bool any_ = false;
  uint64_t top_ = 0;
  uint64_t bits_ = 0;  // bit i: top_ - i was seen
};

}  // namespace vantrel::webrtc
