// The real executable: exit statuses and the headless run from start to signal.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/process.h"

namespace vantrel {
namespace {

const std::string kAgent = VANTREL_BINARY_DIR "/vantrel";

// Each case runs the executable once and checks the exit status and a substring of stderr. Help
// exits 0, flag syntax errors exit 2, and a mode that cannot run here exits 1.
TEST(Binary, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Only a substring of stderr is checked, so any usage text that follows the error does not
    // matter.
    std::string errHas;
  } cases[] = {
      {{"-h"}, 0, "Usage of"},
      {{"-help"}, 0, "-allow-ports string"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of"},
      {{"-headless=maybe"}, 2, "invalid boolean value"},
      {{"-allow-ports"}, 2, "flag needs an argument: -allow-ports"},
      {{"-unlink", "-headless"}, 1, "unlink mode is not available"},
      {{}, 1, "window mode is not available"},
      {{std::string(100000, 'x')}, 1, "window mode"},  // a non-flag ends parsing
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kAgent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // HOME points at the test's temporary folder, so a run never touches the real home folder.
    auto r = testsupport::RunProcess(argv, {"HOME=" + testing::TempDir()});
    // The label is cut to 80 characters because one case has a 100000-character argument.
    EXPECT_EQ(r.exitStatus, c.status) << testing::PrintToString(c.args).substr(0, 80);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err.substr(0, 500);
  }
}

TEST(Binary, HeadlessRunsUntilSignalled) {
  // Each signal gets its own fresh process and must lead to the same clean shutdown.
  for (int sig : {SIGTERM, SIGINT}) {
    // The port list mixes a padded valid port, a non-number, values out of range and 8080. The
    // test then waits for the offline status, so the signaling address given must not answer.
    testsupport::ChildProcess p({kAgent, "-headless", "-allow-ports", " 3000 ,abc,70000,0,8080"},
                                {"HOME=" + testing::TempDir(), "VANTREL_TEST_MAX_MIN=2",
                                 "VANTREL_SIGNALING_URL=ws://127.0.0.1:9/ws", "VANTREL_STUN_URL="});
    // Waiting for the PIN and for the offline status puts the agent past start-up before it is
    // signalled.
    ASSERT_TRUE(p.WaitForStdout("PIN: ", std::chrono::seconds(20)));
    ASSERT_TRUE(p.WaitForStderr("[status] Signaling Server Offline", std::chrono::seconds(20)));
    p.Signal(sig);
    auto r = p.Wait(std::chrono::seconds(20));
    // A SIGTERM or SIGINT counts as a normal shutdown, so the expected status is 0.
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("Scan this QR with the Vantrel app to connect"), std::string::npos);
    EXPECT_NE(r.err.find("Starting Vantrel Desktop Agent (headless)..."), std::string::npos);
    EXPECT_NE(r.err.find("[TEST] Max session duration overridden to 2 minute(s)."),
              std::string::npos);
    EXPECT_NE(r.err.find("Shutting down (signal received)..."), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel
