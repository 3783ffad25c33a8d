// One scheduler thread keeps the pending timers ordered by deadline and hands
// each due one to the task facility, so a slow callback never delays others.
#include "common/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/tasks.h"

namespace vantrel {

struct Timer::State {
  std::function<void()> fn;
  bool done = false;  // fired or stopped
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<State>>::iterator slot;
};

namespace {

class Scheduler {
 public:
  static Scheduler& Get() {
    static auto* s = new Scheduler;  // lives for the whole process
    return *s;
  }

  void Add(std::chrono::steady_clock::time_point at, const std::shared_ptr<Timer::State>& st) {
    std::lock_guard lock(mu_);
    st->slot = pending_.emplace(at, st);
    if (st->slot == pending_.begin()) wake_.notify_one();
  }

  bool Stop(const std::shared_ptr<Timer::State>& st) {
    std::lock_guard lock(mu_);
    if (st->done) return false;
    st->done = true;
    pending_.erase(st->slot);
    st->fn = nullptr;
    return true;
  }

 private:
  Scheduler() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // A copy: the wait lets go of the lock, a Stop may erase this
        // entry meanwhile, and the wait reads its deadline again on waking.
        auto deadline = first->first;
        wake_.wait_until(lock, deadline);
        continue;
      }
      auto st = first->second;
      pending_.erase(first);
      st->done = true;
      auto fn = std::move(st->fn);
      st->fn = nullptr;
      Go(std::move(fn));
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Timer::State>> pending_;
};

}  // namespace

bool Timer::Stop() {
  return Scheduler::Get().Stop(state_);
}

std::shared_ptr<Timer> AfterFunc(std::chrono::steady_clock::duration delay,
                                 std::function<void()> fn) {
  auto st = std::make_shared<Timer::State>();
  st->fn = std::move(fn);
  Scheduler::Get().Add(std::chrono::steady_clock::now() + delay, st);
  return std::make_shared<Timer>(st);
}

}  // namespace vantrel
