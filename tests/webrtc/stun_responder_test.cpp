// Connectivity checks built with libnice's own STUN code, the way a browser
// sends them: only a Binding request with our username and password gets an
// answer, and that answer validates at the sender and maps its address.
#include "webrtc/stun_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "stun_fixture.h"

namespace vantrel::webrtc {
namespace {

// Answer takes a sockaddr_storage plus a length, so the IPv4 address is built inside storage and
// the callers pass sizeof(sockaddr_in).
sockaddr_storage From(const char* ip, uint16_t port) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return s;
}

// The responder's first two strings make up the username it expects, as "Lufr:Rufr". The cases
// change one thing at a time: the password, either half of the username, or the colon-separated
// form itself.
TEST(StunResponder, AnswersOnlyChecksSignedWithOurCredentials) {
  StunResponder responder("Lufr", "Rufr", "local-password-of-24-chars");
  struct Case {
    const char* username;
    const char* password;
    bool nominate;
    bool answered;
  } cases[] = {
      {"Lufr:Rufr", "local-password-of-24-chars", false, true},
      {"Lufr:Rufr", "local-password-of-24-chars", true, true},
      {"Lufr:Rufr", "someone-elses-password-xx", false, false},
      {"Xufr:Rufr", "local-password-of-24-chars", false, false},
      {"Lufr:Xufr", "local-password-of-24-chars", false, false},
      {"Lufr", "local-password-of-24-chars", false, false},
  };
  auto from = From("192.0.2.7", 40123);
  for (const auto& c : cases) {
    // Each case gets a fresh Checker, so the agent holds only this case's request when Accept
    // matches the reply to it.
    Checker checker;
    std::string check = checker.Check(c.username, c.password, c.nominate);
    auto answer = responder.Answer(reinterpret_cast<const uint8_t*>(check.data()), check.size(),
                                   from, sizeof(sockaddr_in));
    // If a case is answered against expectation, the assertion stops the loop, so the lines below
    // run only for answered cases.
    ASSERT_EQ(answer.has_value(), c.answered) << c.username << " / " << c.password;
    if (!answer) continue;
    // The nominate flag set on the request has to come back out of the responder's parse.
    EXPECT_EQ(answer->nominates, c.nominate);
    auto mapped = checker.Accept(answer->reply);
    ASSERT_TRUE(mapped) << "the response does not validate at the sender";
    // Both sides hold the port in network byte order, so the expected value goes through htons
    // too.
    EXPECT_EQ(mapped->sin_port, htons(40123));
    EXPECT_EQ(mapped->sin_addr.s_addr, reinterpret_cast<sockaddr_in&>(from).sin_addr.s_addr);
  }
}

TEST(StunResponder, IgnoresWhatIsNotACompleteRequest) {
  StunResponder responder("Lufr", "Rufr", "local-password-of-24-chars");
  auto from = From("127.0.0.1", 5000);
  Checker checker;
  // First a complete, valid check is shown to be answered, so each refusal below can only come
  // from the packet itself.
  std::string check = checker.Check("Lufr:Rufr", "local-password-of-24-chars", false);
  auto reply = responder.Answer(reinterpret_cast<const uint8_t*>(check.data()), check.size(),
                                from, sizeof(sockaddr_in));
  ASSERT_TRUE(reply);

  // A 43-byte non-STUN packet: three header bytes followed by 40 filler bytes.
  std::string dtls = "\x17\xfe\xfd" + std::string(40, '\x01');
  // Cutting 8 bytes removes the trailing FINGERPRINT attribute, and 19 bytes is one short of
  // STUN's 20-byte header. The responder's own reply is a response, not a request, and the empty
  // string covers zero length.
  for (const std::string& packet : {check.substr(0, check.size() - 8), check.substr(0, 19),
                                    dtls, reply->reply, std::string()}) {
    EXPECT_FALSE(responder.Answer(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(),
                                  from, sizeof(sockaddr_in)))
        << packet.size() << " bytes";
  }
}

}  // namespace
}  // namespace vantrel::webrtc
