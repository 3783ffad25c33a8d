// Every test process keeps the agent off the network (the signaling URL
// points at a closed loopback port and no public STUN server is used, unless
// a test sets its own values) and waits, before it exits, for the background
// tasks its tests started, so that none runs while the process tears down.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "common/tasks.h"

namespace {

struct OfflineEnvironment {
  OfflineEnvironment() {
    setenv("VANTREL_SIGNALING_URL", "ws://127.0.0.1:9/ws", 0);
    setenv("VANTREL_STUN_URL", "", 0);
  }
} offline;

class TasksDrained : public ::testing::Environment {
 public:
  void TearDown() override { vantrel::WaitForTasks(std::chrono::seconds(20)); }
};

[[maybe_unused]] auto* const drained = ::testing::AddGlobalTestEnvironment(new TasksDrained);

}  // namespace
