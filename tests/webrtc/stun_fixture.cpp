/*
 * Test-side sender of ICE connectivity checks, built on libnice's STUN agent. Check encodes a
 * signed Binding request and returns its bytes. Accept validates a reply against that request and
 * yields the mapped IPv4 address. The same Checker has to make both calls, and in that order: the
 * agent remembers the request it sent, and the password copied into pwd by Check is what Accept
 * hands back when the reply's integrity is checked.
 */
#include "stun_fixture.h"

#include <stun/usages/ice.h>

#include <cstring>

namespace vantrel::webrtc {

namespace {
// The agent uses short-term credentials, so each message is signed with the password alone, and it
// adds a FINGERPRINT attribute to each message.
constexpr StunAgentUsageFlags kUsage = static_cast<StunAgentUsageFlags>(
    STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT);
}  // namespace

Checker::Checker() {
  stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389, kUsage);
}

std::string Checker::Check(const std::string& username, const std::string& password,
                           bool nominate) {
  // Check copies the password into the member so the agent's pointer to it stays valid after the
  // caller's string goes away. Accept's callback hands back the same bytes.
  pwd = password;
  StunMessage msg;
  uint8_t buf[1024];
  size_t len = stun_usage_ice_conncheck_create(
      &agent, &msg, buf, sizeof buf, reinterpret_cast<const uint8_t*>(username.data()),
      username.size(), reinterpret_cast<const uint8_t*>(pwd.data()), pwd.size(), nominate, true,
      0x6e7f1eff, 0x1122334455667788ull, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  // If encoding fails, len is zero and the result is an empty string.
  return std::string(reinterpret_cast<char*>(buf), len);
}

std::optional<sockaddr_in> Checker::Accept(const std::string& reply) {
  StunMessage msg;
  auto giveKey = [](StunAgent*, StunMessage*, uint8_t*, uint16_t, uint8_t** password,
                    size_t* password_len, void* self) {
    auto* c = static_cast<Checker*>(self);
    *password = reinterpret_cast<uint8_t*>(c->pwd.data());
    *password_len = c->pwd.size();
    return true;
  };
  // The callback supplies the stored password for the reply's integrity check. Any status other
  // than success, including a reply to another transaction, gives nothing.
  if (stun_agent_validate(&agent, &msg, reinterpret_cast<const uint8_t*>(reply.data()),
                          reply.size(), giveKey, this) != STUN_VALIDATION_SUCCESS)
    return std::nullopt;
  sockaddr_storage mapped{};
  socklen_t len = sizeof mapped;
  if (stun_usage_ice_conncheck_process(&msg, &mapped, &len, STUN_USAGE_ICE_COMPATIBILITY_RFC5245) !=
      STUN_USAGE_ICE_RETURN_SUCCESS)
    return std::nullopt;
  sockaddr_in out;
  // The sender here is IPv4, so only the sockaddr_in prefix of the storage is read.
  std::memcpy(&out, &mapped, sizeof out);
  return out;
}

}  // namespace vantrel::webrtc
