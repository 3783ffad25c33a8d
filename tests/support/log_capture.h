// Captures the process log for a test and waits, with a deadline, for lines
// to appear. Header-only so that every suite can use it. The captured lines
// live in state shared with the sink, because a background task may still be
// logging through the sink while the capture goes away.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace vantrel::testing {

class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) {
    SetLogSink([state = state_](std::string_view line) {
      std::lock_guard lock(state->mu);
      state->lines.emplace_back(line);
      state->cv.notify_all();
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }

  // Count of captured lines containing text.
  int Count(std::string_view text) const {
    std::lock_guard lock(state_->mu);
    return CountLocked(text);
  }

  // Waits until at least n lines contain text; false at the deadline.
  bool WaitFor(std::string_view text, int n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return CountLocked(text) >= n; });
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }

  // The captured messages without the "YYYY/MM/DD HH:MM:SS " prefix and the
  // line feed.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (std::string l : Lines()) {
      l.erase(0, std::min<size_t>(l.size(), 20));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      out.push_back(std::move(l));
    }
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };

  int CountLocked(std::string_view text) const {
    int n = 0;
    for (const auto& l : state_->lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  std::shared_ptr<State> state_;
};

}  // namespace vantrel::testing
