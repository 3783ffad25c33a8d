// Task facility: detached threads counted so that shutdown can join them.
#include "common/tasks.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "common/log.h"

namespace vantrel {

namespace {

struct TaskCounter {
  std::mutex mu;
  std::condition_variable idle;
  size_t running = 0;
};

// Never destroyed: tasks may still finish while static destructors run.
TaskCounter& Counter() {
  static auto* counter = new TaskCounter;
  return *counter;
}

}  // namespace

void Go(std::function<void()> task) {
  auto& c = Counter();
  {
    std::lock_guard lock(c.mu);
    ++c.running;
  }
  std::thread([task = std::move(task)]() mutable {
    try {
      task();
    } catch (const std::exception& e) {
      Logf("background task failed: %s", e.what());
    } catch (...) {
      LogLine("background task failed: unknown exception");
    }
    task = nullptr;  // release captures before the task counts as ended
    auto& c = Counter();
    std::lock_guard lock(c.mu);
    if (--c.running == 0) c.idle.notify_all();
  }).detach();
}

size_t RunningTasks() {
  auto& c = Counter();
  std::lock_guard lock(c.mu);
  return c.running;
}

bool WaitForTasks(std::chrono::milliseconds timeout) {
  auto& c = Counter();
  std::unique_lock lock(c.mu);
  return c.idle.wait_for(lock, timeout, [&] { return c.running == 0; });
}

}  // namespace vantrel
