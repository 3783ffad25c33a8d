// Answers the peer's ICE connectivity checks on a socket that libnice no
// longer reads (see pair_reader.h): a STUN Binding request that carries our
// credentials gets the same success response libnice would have sent, with
// the request's source as the mapped address. Anything else gets nothing.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::webrtc {

struct StunAnswer {
  std::string reply;       // the success response, ready to send
  bool nominates = false;  // the request carried USE-CANDIDATE
};

class StunResponder {
 public:
  // Requests must name "local_ufrag:remote_ufrag" and be signed with
  // local_pwd, as the peer learnt them from our answer.
  StunResponder(std::string local_ufrag, std::string remote_ufrag, std::string local_pwd);

  // The answer to a valid Binding request for us, nothing for any other
  // datagram (STUN or not, forged, truncated or a response).
  std::optional<StunAnswer> Answer(const uint8_t* packet, size_t size, const sockaddr_storage& from,
                                   socklen_t from_len) const;

 private:
  std::string username_;
  std::string pwd_;
};

}  // namespace vantrel::webrtc
