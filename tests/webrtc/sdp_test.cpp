// Offer parsing and answer writing: what a browser offer yields, and which
// malformed offers are refused with which error.
#include "webrtc/sdp.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::webrtc {
namespace {

// The shape of Chromium's data-channel offer (values shortened).
const std::string kFingerprint =
    "A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90:A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:"
    "90";
// A single data-channel section with CRLF line ends; every malformed case below is this offer with
// one piece changed by Replace.
std::string Offer() {
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0\r\n"
         "a=extmap-allow-mixed\r\n"
         "a=msid-semantic: WMS\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=candidate:1 1 udp 2113937151 127.0.0.1 50000 typ host generation 0\r\n"
         "a=ice-ufrag:abcd\r\n"
         "a=ice-pwd:0123456789abcdefghijkl\r\n"
         "a=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 " +
         kFingerprint +
         "\r\n"
         "a=setup:actpass\r\n"
         "a=mid:0\r\n"
         "a=sctp-port:5000\r\n"
         "a=max-message-size:262144\r\n";
}

// Only the first occurrence is replaced, and a missing pattern returns the text unchanged, so a
// case whose pattern does not match would quietly test the valid offer.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(Sdp, ReadsBrowserOfferAndWritesActiveAnswer) {
  auto offer = ParseOffer(Offer());
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(offer->ice_ufrag, "abcd");
  EXPECT_EQ(offer->ice_pwd, "0123456789abcdefghijkl");
  EXPECT_EQ(offer->fingerprint_algorithm, "sha-256");
  EXPECT_EQ(FormatFingerprint(offer->fingerprint), kFingerprint);
  EXPECT_EQ(offer->sctp_port, 5000);
  EXPECT_EQ(offer->max_message_size, 262144u);
  ASSERT_EQ(offer->candidates.size(), 1u);
  // The candidate is kept without its "a=" prefix; rfind from position 0 only tests that it starts
  // with the given text.
  EXPECT_EQ(offer->candidates[0].rfind("candidate:1 1 udp", 0), 0u);

  // Positional fields: ufrag, password and fingerprint, then three numbers whose last two equal
  // the offer's sctp-port and max-message-size, so those answer lines can be checked as exact
  // text.
  LocalAnswerParams local{"wxyz", "ABCDEFGHIJKLMNOPQRSTUVWX", kFingerprint, 42, 5000, 262144};
  std::string answer = WriteAnswer(*offer, local);
  // Each line must appear whole with its CRLF end; an actpass offer must be answered with
  // setup:active.
  for (const char* line :
       {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=setup:active\r\n",
        "a=ice-ufrag:wxyz\r\n", "a=ice-pwd:ABCDEFGHIJKLMNOPQRSTUVWX\r\n", "a=mid:0\r\n",
        "a=group:BUNDLE 0\r\n", "a=sctp-port:5000\r\n", "a=max-message-size:262144\r\n"})
    EXPECT_NE(answer.find(line), std::string::npos) << line;
  EXPECT_NE(answer.find("a=fingerprint:sha-256 " + kFingerprint), std::string::npos);
}

TEST(Sdp, SessionLevelAttributesAndRejectedMediaSections) {
  // Credentials and fingerprint at session level; an audio section first,
  // bare \n line ends; no max-message-size means "not said".
  std::string sdp =
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=ice-ufrag:sess\n"
      "a=ice-pwd:ssssssssssssssssssssss\na=fingerprint:SHA-256 " +
      kFingerprint +
      "\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:a\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:d\na=setup:passive\n";
  // Credentials and the fingerprint come from session level, and the uppercase "SHA-256" is
  // accepted.
  auto offer = ParseOffer(sdp);
  ASSERT_TRUE(offer) << offer.error().message();
  // The data section comes second, after the audio one, so its index is 1.
  EXPECT_EQ(offer->data_index, 1u);
  EXPECT_EQ(offer->ice_ufrag, "sess");
  EXPECT_EQ(offer->max_message_size, 0u);
  std::string answer = WriteAnswer(*offer, {"u", "p", "F", 1, 5000, 262144});
  // The audio section stays in the answer, rejected with port 0 and format 0, before the data
  // section, and BUNDLE names only the data mid "d".
  EXPECT_NE(answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 0\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=group:BUNDLE d\r\n"), std::string::npos);
  EXPECT_LT(answer.find("m=audio"), answer.find("m=application"));
}

TEST(Sdp, RefusesMalformedOffers) {
  struct Case {
    const char* name;
    std::string sdp;
    const char* error;
  };
  // Error texts must match exactly; the legacy "DTLS/SCTP 5000" form gets the same message as
  // having no data section, and "huge max size" is a number too large for any integer type.
  const Case cases[] = {
      {"not sdp", "hello", "not an SDP document"},
      {"no data section",
       Replace(Offer(), "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=video 9 RTP/AVP 96"),
       "offer has no data-channel m-line"},
      {"legacy sctp", Replace(Offer(), "UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5000"),
       "offer has no data-channel m-line"},
      {"no fingerprint", Replace(Offer(), "a=fingerprint:sha-256 " + kFingerprint + "\r\n", ""),
       "offer has no DTLS fingerprint"},
      {"short fingerprint", Replace(Offer(), kFingerprint, "A1:B2"),
       "offer has a bad DTLS fingerprint: malformed fingerprint"},
      {"trailing colon", Replace(Offer(), kFingerprint, kFingerprint + ":"),
       "offer has a bad DTLS fingerprint: malformed fingerprint"},
      {"md5", Replace(Offer(), "sha-256", "md5"),
       "offer has a bad DTLS fingerprint: unsupported fingerprint algorithm \"md5\""},
      {"active", Replace(Offer(), "a=setup:actpass", "a=setup:active"),
       "unsupported DTLS setup role \"active\""},
      {"short pwd", Replace(Offer(), "0123456789abcdefghijkl", "short"),
       "offer has malformed ICE credentials"},
      {"bad ufrag chars", Replace(Offer(), "ice-ufrag:abcd", "ice-ufrag:ab cd"),
       "offer has malformed ICE credentials"},
      {"huge max size", Replace(Offer(), "262144", "99999999999999999999999"),
       "malformed a=max-message-size"},
      {"negative max size", Replace(Offer(), "262144", "-1"), "malformed a=max-message-size"},
      {"sctp port", Replace(Offer(), "sctp-port:5000", "sctp-port:0"), "malformed a=sctp-port"},
      {"too large", Offer() + std::string(70000, 'x'), "offer too large"},
      {"bad line", Replace(Offer(), "s=-", "garbage"), "malformed SDP line"},
  };
  for (const auto& c : cases) {
    auto offer = ParseOffer(c.sdp);
    // ASSERT_FALSE stops at the first offer that is wrongly accepted, so the later cases do not
    // run.
    ASSERT_FALSE(offer) << c.name;
    EXPECT_EQ(offer.error().message(), c.error) << c.name;
  }
}

TEST(Sdp, CapsThePeersMaximumMessageSizeAtOurs) {
  // A larger peer value is cut to ours, 262144; 0 means "no limit" and also becomes 262144; a
  // smaller value such as 1000 is kept.
  auto big = ParseOffer(Replace(Offer(), "262144", "1073741824"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->max_message_size, 262144u);
  auto zero = ParseOffer(Replace(Offer(), "max-message-size:262144", "max-message-size:0"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->max_message_size, 262144u);  // 0 is "no limit"
  auto small = ParseOffer(Replace(Offer(), "262144", "1000"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->max_message_size, 1000u);
}

}  // namespace
}  // namespace vantrel::webrtc
