// The sending side of an ICE connectivity check, built with libnice's own
// STUN code the way a browser builds it, for tests of what answers it.
#pragma once

#include <netinet/in.h>
#include <stun/stunagent.h>

#include <optional>
#include <string>

namespace vantrel::webrtc {

struct Checker {
  StunAgent agent;
  std::string pwd;

  Checker();
  // A Binding request signed with password; the agent keeps a pointer to
  // the password until the response is in.
  std::string Check(const std::string& username, const std::string& password, bool nominate);
  // The address the response maps, or nothing when it does not validate.
  std::optional<sockaddr_in> Accept(const std::string& reply);
};

}  // namespace vantrel::webrtc
