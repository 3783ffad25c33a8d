// The data channel establishment protocol (RFC 8832) and the payload
// identifiers of WebRTC data channels (RFC 8831): the wire formats, parsed
// and built without any state. Any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vantrel::webrtc {

// SCTP payload protocol identifiers.
inline constexpr uint32_t kPpidControl = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

// DCEP message types.
inline constexpr uint8_t kDcepOpen = 0x03;
inline constexpr uint8_t kDcepAck = 0x02;

struct DcepOpen {
  bool ordered = true;
  uint8_t reliability = 0;  // 0 reliable, 1 limited retransmits, 2 limited lifetime
  uint32_t reliability_param = 0;
  uint16_t priority = 0;
  std::string label;
  std::string protocol;
};

// ParseDcepOpen reads a DATA_CHANNEL_OPEN message; label and protocol longer
// than max_name_bytes are refused rather than copied.
Result<DcepOpen> ParseDcepOpen(std::string_view message, size_t max_name_bytes);

// The DATA_CHANNEL_ACK message.
inline std::string DcepAck() {
  return std::string(1, static_cast<char>(kDcepAck));
}

}  // namespace vantrel::webrtc
