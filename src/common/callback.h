// Callback slots. Every callback fires through Fire(), which drops the event
// when the slot is empty and catches and logs anything the callback throws, so
// a library thread (socket loop, WebRTC stack) never unwinds into foreign
// code. GuardedSlot is for a slot that may be replaced or cleared while
// another thread fires it.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/log.h"

namespace vantrel {

template <class F, class... Args>
void Fire(const char* name, const std::function<F>& slot, Args&&... args) {
  if (!slot) return;
  try {
    slot(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    Logf("callback %s failed: %s", name, e.what());
  } catch (...) {
    Logf("callback %s failed: unknown exception", name);
  }
}

template <class F>
class GuardedSlot {
 public:
  void Set(std::function<F> fn) {
    auto p = fn ? std::make_shared<const std::function<F>>(std::move(fn)) : nullptr;
    std::lock_guard lock(mu_);
    fn_ = std::move(p);
  }
  void Clear() { Set(nullptr); }

  std::shared_ptr<const std::function<F>> Load() const {
    std::lock_guard lock(mu_);
    return fn_;
  }

  // Fires outside the lock, so the callback may itself Set or Clear the slot.
  template <class... Args>
  void Fire(const char* name, Args&&... args) const {
    auto fn = Load();
    if (fn) vantrel::Fire(name, *fn, std::forward<Args>(args)...);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::function<F>> fn_;
};

}  // namespace vantrel
