// DATA_CHANNEL_OPEN parsing. Every length comes from the peer, so each is
// checked against the message before anything is copied.
#include "webrtc/dcep.h"

namespace vantrel::webrtc {

namespace {
// Header layout: type, channel type, priority (2 bytes), reliability parameter (4), label length
// (2) and protocol length (2). All multi-byte fields are big-endian.
constexpr size_t kOpenHeader = 12;
}

Result<DcepOpen> ParseDcepOpen(std::string_view m, size_t max_name_bytes) {
  if (m.empty() || static_cast<uint8_t>(m[0]) != kDcepOpen) return Fail("not a DCEP open message");
  if (m.size() < kOpenHeader) return Fail("truncated DCEP open");
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(m[i]); };
  uint8_t channel_type = u8(1);
  DcepOpen open;
  open.priority = static_cast<uint16_t>((u8(2) << 8) | u8(3));
  open.reliability_param =
      (uint32_t{u8(4)} << 24) | (uint32_t{u8(5)} << 16) | (uint32_t{u8(6)} << 8) | u8(7);
  size_t label_len = (size_t{u8(8)} << 8) | u8(9);
  size_t proto_len = (size_t{u8(10)} << 8) | u8(11);
  // Each length is at most 65535, so the sum cannot overflow. Bytes beyond the label and protocol
  // are ignored.
  if (kOpenHeader + label_len + proto_len > m.size()) return Fail("truncated DCEP open");
  if (label_len > max_name_bytes || proto_len > max_name_bytes)
    return Fail("label or protocol too long");
  // The high bit of the channel type means unordered, and the low bits give the reliability. For
  // example, 0x81 is unordered with limited retransmits.
  open.ordered = (channel_type & 0x80) == 0;
  open.reliability = channel_type & 0x7f;
  if (open.reliability > 0x02) return Fail("unknown channel type");
  open.label = std::string(m.substr(kOpenHeader, label_len));
  open.protocol = std::string(m.substr(kOpenHeader + label_len, proto_len));
  return open;
}

}  // namespace vantrel::webrtc
