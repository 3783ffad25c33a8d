/*
 * Answers ICE connectivity checks with libnice's STUN library. Each call builds its own agent, so
 * the const method shares no state between calls. Validation asks CheckUsername for the password
 * matching the request's username and fails the message when the username differs. A valid Binding
 * request then gets a connectivity-check reply, built in a stack buffer and returned as a string.
 */
#include "webrtc/stun_responder.h"

#include <stun/stunagent.h>
#include <stun/usages/ice.h>

#include <array>
#include <string_view>

namespace vantrel::webrtc {

namespace {

// Both pointers point into the responder's own members and are used only during one Answer call.
struct Credentials {
  const std::string* username;
  const std::string* pwd;
};

// Returning false makes validation fail. The password handed back points into the responder's pwd_
// storage, so it stays valid for the whole Answer call.
bool CheckUsername(StunAgent*, StunMessage*, uint8_t* username, uint16_t username_len,
                   uint8_t** password, size_t* password_len, void* data) {
  const auto* c = static_cast<const Credentials*>(data);
  if (std::string_view(reinterpret_cast<const char*>(username), username_len) != *c->username)
    return false;
  *password = reinterpret_cast<uint8_t*>(const_cast<char*>(c->pwd->data()));
  *password_len = c->pwd->size();
  return true;
}

}  // namespace

StunResponder::StunResponder(std::string local_ufrag, std::string remote_ufrag,
                             std::string local_pwd)
    : username_(std::move(local_ufrag) + ":" + std::move(remote_ufrag)),
      pwd_(std::move(local_pwd)) {}

std::optional<StunAnswer> StunResponder::Answer(const uint8_t* packet, size_t size,
                                                const sockaddr_storage& from,
                                                socklen_t from_len) const {
  // A STUN message starts with two zero bits (RFC 7983).
  if (size < 20 || packet[0] > 3) return std::nullopt;
  StunAgent agent;
  // Short-term credentials and the fingerprint flag make validation check both message integrity
  // and FINGERPRINT.
  stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                   STUN_AGENT_USAGE_USE_FINGERPRINT));
  StunMessage request;
  Credentials credentials{&username_, &pwd_};
  if (stun_agent_validate(&agent, &request, packet, size, CheckUsername, &credentials) !=
      STUN_VALIDATION_SUCCESS)
    return std::nullopt;
  if (stun_message_get_class(&request) != STUN_REQUEST ||
      stun_message_get_method(&request) != STUN_BINDING)
    return std::nullopt;

  // length goes in as the buffer's capacity and comes back as the reply's size. A zero length is
  // treated as failure.
  std::array<uint8_t, 1024> buffer{};
  size_t length = buffer.size();
  StunMessage response;
  // Passed by pointer because the reply call takes the role as an in/out argument.
  bool controlling = false;  // the answering side is always controlled
  if (stun_usage_ice_conncheck_create_reply(&agent, &request, &response, buffer.data(), &length,
                                            &from, from_len, &controlling, 0,
                                            STUN_USAGE_ICE_COMPATIBILITY_RFC5245) !=
          STUN_USAGE_ICE_RETURN_SUCCESS ||
      length == 0)
    return std::nullopt;
  // nominates comes from the request, not from the reply.
  return StunAnswer{std::string(reinterpret_cast<const char*>(buffer.data()), length),
                    stun_message_has_attribute(&request, STUN_ATTRIBUTE_USE_CANDIDATE)};
}

}  // namespace vantrel::webrtc
