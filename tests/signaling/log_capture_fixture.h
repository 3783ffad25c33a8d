// Captures the process log for a test and waits, with a deadline, for lines
// to appear. Header-only so that every suite can use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace vantrel::testing {

class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }

  // Count of captured lines containing text.
  int Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return CountLocked(text);
  }

  // Waits until at least n lines contain text; false at the deadline.
  bool WaitFor(std::string_view text, int n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(text) >= n; });
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  int CountLocked(std::string_view text) const {
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace vantrel::testing
