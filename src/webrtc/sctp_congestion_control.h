// Selects SCTP's congestion control on a usrsctp socket: the RTT-based
// module (see kSctpCongestionControl in webrtc_limits.h for why).
#pragma once

struct socket;

namespace vantrel::webrtc {

// Applies to the associations the socket sets up from now on. Returns 0, or
// the errno of a refusal, in which case the standard module stays.
int UseRttBasedCongestionControl(struct socket* s);

}  // namespace vantrel::webrtc
