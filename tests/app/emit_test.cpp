// Console forms of the UI events in headless mode and start-up defaults.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "app/app.h"
#include "common/log.h"
#include "support/log_capture.h"

namespace vantrel {
namespace {

using testing::LogCapture;

// Turns JSON text into an ordered value, so the case table can hold numbers and objects.
OrderedJson Parse(const char* text) {
  return OrderedJson::parse(text);
}

// In headless mode, emit writes each event as one log message and nothing to stdout. The whitelist
// holds 3000 active and 8080 inactive, so the ports line lists only 3000.
TEST(HeadlessEmit, ConsoleForms) {
  auto app = NewApp();
  app->headless = true;
  app->whitelist()->AddPort(3000);
  app->whitelist()->AddPort(8080);
  app->whitelist()->TogglePort(8080, false);
  // link-updated reports a link only when "linked" is the boolean true; the string "true" reads as
  // not linked. A missing value, or one that is not an object, logs nothing, and so does an
  // unknown event.
  struct Case {
    std::string event;
    std::vector<OrderedJson> values;
    std::vector<std::string> want;
  } cases[] = {
      {"status-update", {"Reconnecting..."}, {"[status] Reconnecting..."}},
      {"status-update", {}, {}},
      {"status-update", {Parse("42")}, {"[status] 42"}},
      {"ports-updated", {}, {"[ports] whitelist now: 3000"}},
      {"link-updated",
       {Parse(R"({"linked":true,"email":"a@b.c"})")},
       {"[link] Linked to account (a@b.c) \u2014 one-tap reconnect enabled."}},
      {"link-updated",
       {Parse(R"({"linked":false,"email":""})")},
       {"[link] Not linked to an account."}},
      {"link-updated", {Parse(R"({"linked":"true"})")}, {"[link] Not linked to an account."}},
      {"link-updated", {}, {}},
      {"link-updated", {Parse("[true]")}, {}},
      {"link-updated", {"linked"}, {}},
      {"no-such-event", {"x"}, {}},
  };
  for (const auto& c : cases) {
    // Log and stdout are captured anew for each case, so each case sees only its own output.
    LogCapture cap;
    ::testing::internal::CaptureStdout();
    app->emit(c.event, c.values);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.event;
    EXPECT_EQ(cap.Messages(), c.want) << c.event;
  }
}

// Removing a port still emits ports-updated. With no active port the text after the colon is
// empty.
TEST(HeadlessEmit, PortsLineIsEmptyWithoutActivePorts) {
  auto app = NewApp();
  app->headless = true;
  LogCapture cap;
  app->RemovePort(3000);
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"[ports] whitelist now: "});
}

// RefreshSession returns the new session id and PIN and prints them on stdout in the pairing box's
// Session and PIN line.
TEST(HeadlessEmit, SessionUpdatedPrintsTheCurrentIdentity) {
  auto app = NewApp();
  app->headless = true;
  ::testing::internal::CaptureStdout();
  auto info = app->RefreshSession();
  std::string out = ::testing::internal::GetCapturedStdout();
  auto id = app->identity();
  EXPECT_EQ(info["sessionId"], id.sessionID);
  EXPECT_EQ(info["pin"], id.pin);
  EXPECT_NE(out.find("  Session: " + id.sessionID + "   PIN: " + id.pin + "\n"), std::string::npos);
}

// With headless unset, events go to emitGUI, carrying their first value as JSON text, and nothing
// is logged.
TEST(WindowEmit, GoesToTheWindowBridgeNotTheConsole) {
  auto app = NewApp();
  std::vector<std::pair<std::string, std::string>> seen;
  app->emitGUI = [&](const std::string& name, const std::vector<OrderedJson>& values) {
    seen.emplace_back(name, values.empty() ? "" : ToText(values[0]));
  };
  LogCapture cap;
  app->AddPort(5173);
  app->TogglePort(4000, true);
  EXPECT_TRUE(cap.Messages().empty());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "ports-updated");
  EXPECT_EQ(seen[0].second, R"([{"port":5173,"active":true}])");
  // Toggling port 4000, which is not in the list, still emits ports-updated with the unchanged
  // list.
  EXPECT_EQ(seen[1].second, seen[0].second);  // toggling an absent port changes nothing
}

// VANTREL_TEST_MAX_MIN is read by startupCore. A positive integer becomes the test limit, while
// "0", "-3", "abc" and "" all give 0. The override is logged only in the "2" case.
TEST(Startup, DefaultsAndTestOverride) {
  struct Case {
    const char* env;
    std::vector<int64_t> initial;
    int64_t wantMax;
    // Non-empty initial ports replace the default 3000 and 8080. Duplicates collapse to one entry,
    // and every entry starts active.
    std::vector<PortEntry> wantPorts;
  } cases[] = {
      {"2", {}, 2, {{3000, true}, {8080, true}}}, {"0", {5173}, 0, {{5173, true}}},
      {"-3", {3000, 3000}, 0, {{3000, true}}},    {"abc", {}, 0, {{3000, true}, {8080, true}}},
      {"", {}, 0, {{3000, true}, {8080, true}}},
  };
  for (const auto& c : cases) {
    setenv("VANTREL_TEST_MAX_MIN", c.env, 1);
    auto app = NewApp();
    app->initialPorts = c.initial;
    // The connect task may still report its status after this loop turn.
    auto sessionEvents = std::make_shared<std::atomic<int>>(0);
    // The callback holds the counter by value, so a late call from the connect task still finds it
    // alive.
    app->emitGUI = [sessionEvents](const std::string& name, const std::vector<OrderedJson>&) {
      if (name == "session-updated") ++*sessionEvents;
    };
    LogCapture cap;
    app->startupCore();
    EXPECT_EQ(app->testMaxMin(), c.wantMax) << c.env;
    EXPECT_EQ(app->GetPorts(), c.wantPorts) << c.env;
    // Each startup emits session-updated exactly once.
    EXPECT_EQ(*sessionEvents, 1) << c.env;
    bool logged = false;
    for (const auto& l : cap.Messages())
      logged |= l == "[TEST] Max session duration overridden to 2 minute(s).";
    EXPECT_EQ(logged, c.wantMax == 2) << c.env;
    app->shutdownHeadless();  // no connection outlives its test
  }
  // Unset so that later tests start without the override.
  unsetenv("VANTREL_TEST_MAX_MIN");
}

}  // namespace
}  // namespace vantrel
