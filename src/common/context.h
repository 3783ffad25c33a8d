// Cancellation contexts. A long operation (a dial, a reconnection wait) takes
// a Context and gives up as soon as it is cancelled; whoever owns the work
// cancels it once. A child context is cancelled with its parent, so an object
// can stop its own work without cancelling the caller's context.
// Threads: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vantrel {

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Background is never cancelled; use it where no caller context exists.
  static std::shared_ptr<Context> Background();

  Context() = default;
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancel marks the context cancelled, wakes every waiter and runs every
  // registered callback once, outside the lock. A second call does nothing.
  void Cancel();
  bool Cancelled() const;

  // WaitFor blocks until the context is cancelled or the delay has passed;
  // true when it was cancelled.
  bool WaitFor(std::chrono::steady_clock::duration delay) const;

  // OnCancel registers fn to run when the context is cancelled (at once, on
  // the calling thread, when it already is). The id undoes the registration.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveOnCancel(uint64_t id);

 private:
  friend std::shared_ptr<Context> NewChildContext(const std::shared_ptr<Context>& parent);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  // The parent's registration that cancels this child, undone on destruction.
  std::weak_ptr<Context> parent_;
  uint64_t parent_id_ = 0;
};

// NewContext returns a fresh context that only Cancel ends.
std::shared_ptr<Context> NewContext();

// NewChildContext returns a context cancelled by its own Cancel or by the
// parent's (a null parent behaves as Background).
std::shared_ptr<Context> NewChildContext(const std::shared_ptr<Context>& parent);

}  // namespace vantrel
