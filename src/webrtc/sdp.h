// The small part of SDP (RFC 8866, RFC 8841) that a data-channel-only answerer
// needs: reading a browser's offer (its ICE credentials, DTLS fingerprint and
// role, SCTP port, maximum message size and any candidates it carries) and
// writing the answer. Media sections of an offer are rejected in the answer
// with port 0; only one data-channel section is accepted.
// Pure functions: any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantrel::webrtc {

struct SdpMediaSection {
  std::string kind;   // "application", "audio", ...
  std::string proto;  // the transport protocol field
  std::string mid;
  bool data_channel = false;  // UDP/DTLS/SCTP or TCP/DTLS/SCTP webrtc-datachannel
};

struct RemoteOffer {
  std::vector<SdpMediaSection> sections;
  size_t data_index = 0;  // index of the data-channel section in `sections`
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_algorithm;  // lower case, e.g. "sha-256"
  std::vector<uint8_t> fingerprint;   // the digest bytes
  std::string setup;                  // "actpass" or "passive"
  uint16_t sctp_port = 5000;
  size_t max_message_size = 0;          // 0: the offer did not say
  std::vector<std::string> candidates;  // "candidate:..." lines of the data section
  bool end_of_candidates = false;
};

// ParseOffer reads a browser's offer; the error names the first problem.
Result<RemoteOffer> ParseOffer(std::string_view sdp);

struct LocalAnswerParams {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_sha256;  // "AB:CD:..." form
  uint64_t session_id = 0;
  uint16_t sctp_port = 5000;
  size_t max_message_size = 0;
};

std::string WriteAnswer(const RemoteOffer& offer, const LocalAnswerParams& local);

// FormatFingerprint writes digest bytes as upper-case hex pairs joined by ':'.
std::string FormatFingerprint(const std::vector<uint8_t>& digest);

}  // namespace vantrel::webrtc
