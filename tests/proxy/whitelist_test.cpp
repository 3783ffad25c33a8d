/*
 * Checks WhitelistManager rules. Entries are ports with an active flag, GetAll lists them by
 * ascending port, and AddPort neither duplicates a port nor leaves it off. Toggling or removing an
 * unlisted port does nothing, and IsAllowed needs a port that is both listed and active. A second
 * test runs adds and toggles against reads from four threads.
 */
#include "proxy/whitelist.h"

#include <gtest/gtest.h>

#include <thread>

namespace vantrel {
namespace {

TEST(Whitelist, Invariants) {
  WhitelistManager w;
  EXPECT_EQ(ToText(ToJson(w.GetAll())), "[]");
  w.AddPort(3000);
  w.AddPort(3000);
  w.AddPort(8080);
  w.TogglePort(8080, false);
  w.TogglePort(9999, true);  // absent: not added
  w.RemovePort(1234);        // absent: nothing happens
  // The duplicate AddPort left a single 3000 entry.
  EXPECT_EQ(w.GetAll(), (std::vector<PortEntry>{{3000, true}, {8080, false}}));
  EXPECT_TRUE(w.IsAllowed(3000));
  EXPECT_FALSE(w.IsAllowed(8080));
  EXPECT_FALSE(w.IsAllowed(9999));
  w.AddPort(8080);  // switches a listed port back on
  EXPECT_TRUE(w.IsAllowed(8080));
  w.RemovePort(3000);
  EXPECT_EQ(ToText(ToJson(w.GetAll())), R"([{"port":8080,"active":true}])");
  w.AddPort(-5);  // range checks are the callers' business
  EXPECT_TRUE(w.IsAllowed(-5));
}

TEST(Whitelist, ConcurrentWritersAndReaders) {
  WhitelistManager w;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Ports 1 to 50.
        int64_t port = 1 + (i % 50);
        // Odd t (1 and 3) write; even t (0 and 2) read.
        if (t % 2) {
          w.AddPort(port);
          w.TogglePort(port, i % 3 == 0);
        } else {
          auto rows = w.GetAll();
          // Strictly ascending also rules out a port appearing twice in one snapshot.
          for (size_t k = 1; k < rows.size(); ++k) ASSERT_LT(rows[k - 1].Port, rows[k].Port);
          (void)w.IsAllowed(port);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // All 50 ports were added and none removed, whatever their final flags.
  EXPECT_EQ(w.GetAll().size(), 50u);
}

}  // namespace
}  // namespace vantrel
