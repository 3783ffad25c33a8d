// The congestion-control module we ask usrsctp for is set through an option
// number that its public header lacks; a wrong number would leave the
// standard module in place without a word, so what the transport's own call
// selects is read back from a real usrsctp socket.
#include <gtest/gtest.h>
#include <usrsctp.h>

#include "webrtc/sctp_congestion_control.h"
#include "webrtc/webrtc_limits.h"

namespace vantrel::webrtc {
namespace {

int NoOutput(void*, void*, size_t, uint8_t, uint8_t) {
  return 0;
}

uint32_t OptionOf(struct socket* s, int option) {
  sctp_assoc_value v{};
  v.assoc_id = SCTP_FUTURE_ASSOC;
  socklen_t len = sizeof v;
  EXPECT_EQ(usrsctp_getsockopt(s, IPPROTO_SCTP, option, &v, &len), 0);
  return v.assoc_value;
}

TEST(SctpCongestionControl, TheRttBasedModuleIsTakenForNewAssociations) {
  usrsctp_init_nothreads(0, NoOutput, nullptr);
  struct socket* s =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(OptionOf(s, kSctpPluggableCcOption), uint32_t{SCTP_CC_RFC2581});

  ASSERT_EQ(UseRttBasedCongestionControl(s), 0);
  EXPECT_EQ(OptionOf(s, kSctpPluggableCcOption), uint32_t{SCTP_CC_RTCC});
  // The neighbouring option, the stream scheduler, is left alone.
  EXPECT_EQ(OptionOf(s, SCTP_PLUGGABLE_SS), uint32_t{SCTP_SS_DEFAULT});

  usrsctp_close(s);
  usrsctp_finish();
}

}  // namespace
}  // namespace vantrel::webrtc
