// Stoppable one-shot timers ("timer" throughout the agent). AfterFunc runs
// fn once, as a background task of its own, after the delay unless Stop was
// called first. Any thread may call Stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vantrel {

class Timer {
 public:
  // Stop prevents the call; true when it did, false when the timer had
  // already fired or been stopped.
  bool Stop();

  struct State;
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<Timer> AfterFunc(std::chrono::steady_clock::duration delay,
                                 std::function<void()> fn);

}  // namespace vantrel
