// Terminal sessions and control messages against real shells in real
// pseudo-terminals. There is no peer connection here: output goes to the
// scrollback, which is what a later replay sends.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/app.h"
#include "common/log.h"
#include "providers/pty_terminal.h"
#include "support/log_capture.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// SHELL and HOME are set before NewApp, so every terminal runs /bin/sh starting in the test's
// temporary folder.
std::shared_ptr<App> ShellApp() {
  setenv("SHELL", "/bin/sh", 1);
  setenv("HOME", ::testing::TempDir().c_str(), 1);
  auto app = NewApp();
  app->headless = true;
  return app;
}

// Polls pred every 10 ms and returns false once the deadline has passed with pred still false.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads the whole scrollback on each poll, so output split across reads still matches.
bool ScrollbackHas(const std::shared_ptr<Terminal>& t, const std::string& s) {
  return WaitFor([&] { return t->ringBuffer->ReadAll().find(s) != std::string::npos; });
}

// Builds an input control message whose payload is written to the shell as typed keys.
std::string Input(const std::string& keys) {
  return ToText(Json{{"type", "input"}, {"payload", keys}});
}

// Live processes whose parent is this test process.
std::vector<int> Children() {
  // Scans every numeric /proc entry and reads its parent id from the stat line.
  std::vector<int> out;
  DIR* d = opendir("/proc");
  while (auto* e = readdir(d)) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat;
    std::getline(f, stat);
    // The command name in stat sits in parentheses and may itself contain ')', so the last one
    // marks its end.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid;
    // The +2 skips ") " to reach the state and parent fields; zombies are left out because they
    // have already exited.
    if (sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == getpid() &&
        state != 'Z')
      out.push_back(pid);
  }
  closedir(d);
  return out;
}

// A second getOrCreateTerminal with the same id returns the same object and starts no second
// shell.
TEST(Terminals, InputResizeAndOneShellPerId) {
  auto app = ShellApp();
  auto t = app->getOrCreateTerminal("a");
  ASSERT_TRUE(t);
  EXPECT_EQ(app->getOrCreateTerminal("a"), t);
  EXPECT_EQ(Children().size(), 1u);

  // The sum is computed by the shell, so "out-42" can come only from its output, not from the
  // echoed command line.
  app->handleTerminalMessage("a", Input("echo out-$((40+2))\r"));
  EXPECT_TRUE(ScrollbackHas(t, "out-42"));

  // Not JSON, wrong types, unknown types: nothing reaches the shell.
  app->handleTerminalMessage("a", "echo raw-$((1+1))\r");
  app->handleTerminalMessage("a", R"({"type":"input","payload":5})");
  app->handleTerminalMessage("a", R"({"type":"INPUT","payload":"echo upper-$((2+2))\r"})");
  // A resize needs both cols and rows as positive integers. Fractions, zero or a missing field
  // leave the last size at 0 by 0.
  app->handleTerminalMessage("a", R"({"type":"resize","cols":1.5,"rows":30})");
  app->handleTerminalMessage("a", R"({"type":"resize","cols":0,"rows":30})");
  app->handleTerminalMessage("a", R"({"type":"resize","cols":100})");
  {
    // The last size is read under the terminal's mutex.
    std::lock_guard lock(t->mu);
    EXPECT_EQ(t->lastCols, 0);
    EXPECT_EQ(t->lastRows, 0);
  }
  // Extra keys are tolerated. stty size prints rows then cols, so this prints "size-30x100".
  app->handleTerminalMessage("a", R"({"type":"resize","cols":100,"rows":30,"extra":true})");
  app->handleTerminalMessage("a", Input("echo size-$(stty size | tr ' ' x)\r"));
  EXPECT_TRUE(ScrollbackHas(t, "size-30x100"));
  std::string all = t->ringBuffer->ReadAll();
  // By the time "size-30x100" has appeared, any earlier input would have been echoed, so the
  // absence of these results shows they never reached the shell.
  EXPECT_EQ(all.find("raw-2"), std::string::npos);
  EXPECT_EQ(all.find("upper-4"), std::string::npos);

  // input for an unknown terminal is dropped; close-term of one does nothing
  app->handleTerminalMessage("nope", Input("echo x\r"));
  app->handleTerminalMessage("nope", R"({"type":"close-term"})");
  EXPECT_EQ(app->getTerminal("a"), t);
  app->handleTerminalMessage("a", R"({"type":"close-term"})");
  EXPECT_EQ(app->getTerminal("a"), nullptr);
  // The shell exits asynchronously, so the check waits for the child list to empty.
  EXPECT_TRUE(WaitFor([] { return Children().empty(); }));
}

// When the shell exits, the read loop writes a restart notice and starts a new shell with a new
// pid, sized to the last resize (20 rows, 90 columns).
TEST(Terminals, ExitedShellRestartsAtTheLastSize) {
  auto app = ShellApp();
  auto t = app->getOrCreateTerminal("r");
  ASSERT_TRUE(t);
  app->handleTerminalMessage("r", R"({"type":"resize","cols":90,"rows":20})");
  int firstPid = t->currentProvider()->Pid();
  app->handleTerminalMessage("r", Input("exit\r"));
  EXPECT_TRUE(ScrollbackHas(t, "\r\n[Vantrel] Shell terminated. Restarting...\r\n"));
  ASSERT_TRUE(WaitFor([&] { return t->currentProvider()->Pid() != firstPid; }));
  app->handleTerminalMessage("r", Input("echo again-$(stty size | tr ' ' x)\r"));
  EXPECT_TRUE(ScrollbackHas(t, "again-20x90"));
  app->closeAllTerminals();
  EXPECT_TRUE(WaitFor([] { return Children().empty(); }));
}

TEST(Terminals, CloseDuringRestartLeavesNoShellRunning) {
  auto app = ShellApp();
  testing::LogCapture log;
  auto t = app->getOrCreateTerminal("c");
  ASSERT_TRUE(t);
  app->handleTerminalMessage("c", Input("exit\r"));
  ASSERT_TRUE(ScrollbackHas(t, "Restarting..."));
  app->closeTerminal("c");  // while the read task waits to restart
  EXPECT_TRUE(log.WaitFor("Terminal c read loop exiting (closing)."));
  std::this_thread::sleep_for(1500ms);  // past the restart delay: nothing may start
  EXPECT_TRUE(Children().empty());
  EXPECT_EQ(log.Count("Shell restarted for terminal c"), 0);
}

// Three terminals must produce three "read loop exiting" messages, one per read loop.
TEST(Terminals, CloseAllEndsEveryReadLoop) {
  auto app = ShellApp();
  testing::LogCapture log;
  for (auto id : {"1", "2", "3"}) ASSERT_TRUE(app->getOrCreateTerminal(id));
  app->closeAllTerminals();
  EXPECT_TRUE(log.WaitFor("read loop exiting (closing).", 3));
  EXPECT_TRUE(WaitFor([] { return Children().empty(); }));
}

// set-timeout takes a non-negative "minutes": -1 is ignored and keeps 30, while a missing field
// sets 0.
TEST(ControlMessages, SessionTimeout) {
  auto app = ShellApp();
  app->handleTerminalMessage("x", R"({"type":"set-timeout","minutes":30})");
  EXPECT_EQ(app->GetTimeout(), 30);
  app->handleTerminalMessage("x", R"({"type":"set-timeout","minutes":-1})");
  EXPECT_EQ(app->GetTimeout(), 30);
  app->handleTerminalMessage("x", R"({"type":"set-timeout"})");
  EXPECT_EQ(app->GetTimeout(), 0);
}

// add-port accepts only 1 to 65535, and remove-port takes 3000 out; the expected list holds 5173
// alone.
TEST(ControlMessages, PortRequestsChangeTheWhitelistWithinRange) {
  auto app = ShellApp();
  app->handleTerminalMessage("x", R"({"type":"add-port","port":5173})");
  app->handleTerminalMessage("x", R"({"type":"add-port","port":0})");
  app->handleTerminalMessage("x", R"({"type":"add-port","port":65536})");
  app->handleTerminalMessage("x", R"({"type":"remove-port","port":3000})");
  std::vector<PortEntry> want{{5173, true}};
  EXPECT_EQ(app->GetPorts(), want);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// Session limits with minutes shortened to a few milliseconds.
TEST(SessionLimits, SoftDisconnectKeepsTheSessionAndAPassedLimitRotates) {
  auto app = NewApp();
  app->headless = true;
  // With 40 ms minutes, SetTimeout(2) means 80 ms.
  app->minuteLength = std::chrono::milliseconds(40);
  // Shared with the App's tasks, which may still emit after the test.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> statuses;
  };
  auto seen = std::make_shared<Seen>();
  std::mutex& mu = seen->mu;
  std::vector<std::string>& statuses = seen->statuses;
  // With headless off, status updates go to the emitGUI callback where the test can see them.
  app->headless = false;
  app->emitGUI = [seen](const std::string& name, const std::vector<OrderedJson>& v) {
    std::lock_guard lock(seen->mu);
    if (name == "status-update" && !v.empty()) seen->statuses.push_back(v[0].get<std::string>());
  };
  app->startupCore();
  auto id = app->identity();
  auto term = app->getOrCreateTerminal("k");
  ASSERT_TRUE(term);

  app->SetTimeout(0);
  app->onSessionConnected();  // clock starts; no limit, no timer
  app->SetTimeout(2);         // 80 ms from the connect
  // The limit set after the connect still counts from the connect time.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return std::find(statuses.begin(), statuses.end(),
                     "Session limit reached. Waiting for reconnect...") != statuses.end();
  }));
  EXPECT_EQ(app->identity().sessionID, id.sessionID);  // identity, room and terminal kept
  EXPECT_EQ(app->getTerminal("k"), term);

  app->onSessionConnected();  // the reconnect opens a new window...
  // After 150 ms, more than one 40 ms minute has passed since this connect, so SetTimeout(1) finds
  // the limit already over.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  app->SetTimeout(1);  // ...whose limit has already passed: the session rotates
  // A rotation draws a new identity, so either the id or the PIN differs, and it also closes the
  // terminal.
  EXPECT_TRUE(WaitFor(
      [&] { return app->identity().sessionID != id.sessionID || app->identity().pin != id.pin; }));
  EXPECT_TRUE(WaitFor([&] { return app->getTerminal("k") == nullptr; }));
  app->shutdownHeadless();
}

}  // namespace
}  // namespace vantrel
