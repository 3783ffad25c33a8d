/*
 * Sets usrsctp's pluggable congestion-control option to the module number from webrtc_limits.h for
 * future associations, and returns 0, or errno when the call fails.
 */
#include "webrtc/sctp_congestion_control.h"

#include <usrsctp.h>

#include <cerrno>

#include "webrtc/webrtc_limits.h"

namespace vantrel::webrtc {

int UseRttBasedCongestionControl(struct socket* s) {
  sctp_assoc_value cc{};
  cc.assoc_id = SCTP_FUTURE_ASSOC;
  cc.assoc_value = kSctpCongestionControl;
  if (usrsctp_setsockopt(s, IPPROTO_SCTP, kSctpPluggableCcOption, &cc, sizeof cc) != 0)
    return errno;
  return 0;
}

}  // namespace vantrel::webrtc
