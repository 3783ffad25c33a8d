// Records callback invocations as text, in order, and hands them to a test
// one at a time with a deadline. Header-only so that every suite can use it.
// Callbacks that may outlive their test's locals should hold it through a
// shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace vantrel::testing {

class EventRecorder {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(entry));
    cv_.notify_all();
  }

  // The oldest entry not yet taken; nullopt when none comes in time.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !events_.empty(); })) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> events_;
};

}  // namespace vantrel::testing
