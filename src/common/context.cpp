// Cancellation contexts: a flag, a condition variable for waiters and a list
// of callbacks that abort blocking work (sockets, resolvers).
#include "common/context.h"

#include <vector>

namespace vantrel {

// The context is allocated once and never deleted, so Background stays valid even during static
// destruction.
std::shared_ptr<Context> Context::Background() {
  static auto* background = new std::shared_ptr<Context>(std::make_shared<Context>());
  return *background;
}

// Removes the parent's callback that would cancel this child, so a long-lived parent does not pile
// up entries for dead children.
Context::~Context() {
  if (auto parent = parent_.lock()) parent->RemoveOnCancel(parent_id_);
}

// Callbacks are moved out under the lock and run after it is released, so a callback may use this
// context. The flag is set first, so any later OnCancel runs its function at once.
void Context::Cancel() {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// Returns the predicate's final value: a spurious wakeup keeps waiting, and a cancellation that
// lands just as the delay ends still reads true.
bool Context::WaitFor(std::chrono::steady_clock::duration delay) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, delay, [&] { return cancelled_; });
}

// On a context that is already cancelled, fn runs outside the lock and 0 is returned. Ids start at
// 1, so removing id 0 erases nothing.
uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnCancel(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

std::shared_ptr<Context> NewContext() {
  return std::make_shared<Context>();
}

// The parent's callback holds the child weakly, so the registration does not keep the child alive.
// If the parent is already cancelled, the callback runs at once and the child comes back
// cancelled.
std::shared_ptr<Context> NewChildContext(const std::shared_ptr<Context>& parent) {
  auto child = std::make_shared<Context>();
  if (!parent) return child;
  std::weak_ptr<Context> weak = child;
  uint64_t id = parent->OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  std::lock_guard lock(child->mu_);
  child->parent_ = parent;
  child->parent_id_ = id;
  return child;
}

}  // namespace vantrel
