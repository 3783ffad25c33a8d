// Every test process keeps the agent off the network: the signaling URL
// points at a closed loopback port and no public STUN server is used, unless
// a test sets its own values.
#include <cstdlib>

namespace {

struct OfflineEnvironment {
  OfflineEnvironment() {
    setenv("VANTREL_SIGNALING_URL", "ws://127.0.0.1:9/ws", 0);
    setenv("VANTREL_STUN_URL", "", 0);
  }
} offline;

}  // namespace
