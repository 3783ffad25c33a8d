#include "common/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/tasks.h"

namespace vantrel {
namespace {

TEST(Timer, FiresOnceInDeadlineOrderAndStopPreventsIt) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
      cv.notify_all();
    };
  };
  auto late = AfterFunc(std::chrono::milliseconds(60), record(3));
  auto stopped = AfterFunc(std::chrono::milliseconds(20), record(99));
  auto early = AfterFunc(std::chrono::milliseconds(10), record(1));
  auto mid = AfterFunc(std::chrono::milliseconds(30), record(2));
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(late->Stop());  // already fired
}

// The scheduler sleeps until its earliest deadline; stopping that timer
// removes the entry it sleeps on, and the next timer must still fire (under
// ASan, the scheduler must not read the removed entry when it wakes).
TEST(Timer, StoppingTheTimerTheSchedulerWaitsOnKeepsTheOthersGoing) {
  std::atomic<bool> fired{false};
  std::mutex mu;
  std::condition_variable cv;
  for (int round = 0; round < 3; ++round) {
    auto far = AfterFunc(std::chrono::seconds(30), [] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the scheduler wait on it
    ASSERT_TRUE(far->Stop());
    fired = false;
    auto soon = AfterFunc(std::chrono::milliseconds(1), [&] {
      std::lock_guard lock(mu);
      fired = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return fired.load(); }));
  }
}

TEST(Tasks, WaitForTasksSeesEveryTaskEnd) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) Go([&] { ++ran; });
  Go([] { throw std::runtime_error("boom"); });  // caught and logged
  ASSERT_TRUE(WaitForTasks(std::chrono::seconds(10)));
  EXPECT_EQ(ran, 20);
  EXPECT_EQ(RunningTasks(), 0u);
}

}  // namespace
}  // namespace vantrel
