// Construction, start-up and the identity and port operations of App.
#include "app/app.h"

#include <cstdlib>

#include "common/log.h"
#include "common/strings.h"
#include "providers/pty_terminal.h"
#include "webrtc/manager.h"

namespace vantrel {

namespace {

constexpr int64_t kDefaultPorts[] = {3000, 8080};

// VANTREL_TEST_MAX_MIN shortens the session limit for tests; anything but a
// positive decimal integer is ignored without a word.
int64_t ReadTestMaxMin() {
  const char* v = std::getenv("VANTREL_TEST_MAX_MIN");
  int64_t n = 0;
  if (!v || !*v || !ParseInt(v, n) || n <= 0) return 0;
  return n;
}

}  // namespace

std::shared_ptr<App> NewApp() {
  return std::make_shared<App>();
}

void App::startupCore() {
  if (int64_t n = ReadTestMaxMin(); n > 0) {
    testMaxMin_ = n;
    Logf("[TEST] Max session duration overridden to %lld minute(s).", static_cast<long long>(n));
  }
  if (auto dir = DefaultDir(); dir) {
    attachRx_ = NewReceiver(*dir);
  } else {
    Logf("Attachments disabled: %s", dir.error().message().c_str());
  }
  if (initialPorts.empty()) {
    for (int64_t p : kDefaultPorts) whitelist_->AddPort(p);
  } else {
    for (int64_t p : initialPorts) whitelist_->AddPort(p);
  }
  RefreshSession();
}

SessionIdentity App::identity() const {
  std::lock_guard lock(identityMu_);
  return identity_;
}

OrderedJson App::GetSessionInfo() const {
  return SessionInfo(identity());
}

std::shared_ptr<Provider> App::newProvider() {
  if (providerFactory) return providerFactory();
  return NewNativeShellProvider();
}

std::shared_ptr<Manager> App::currentManager() const {
  std::lock_guard lock(mgrMu);
  return webrtcManager_;
}

void App::setManager(std::shared_ptr<Manager> m) {
  std::lock_guard lock(mgrMu);
  webrtcManager_ = std::move(m);
}

std::vector<PortEntry> App::GetPorts() const {
  return whitelist_->GetAll();
}

void App::emitPortsUpdated() {
  emit("ports-updated", {ToJson(GetPorts())});
}

void App::AddPort(int64_t port) {
  whitelist_->AddPort(port);
  emitPortsUpdated();
}

void App::RemovePort(int64_t port) {
  whitelist_->RemovePort(port);
  emitPortsUpdated();
}

void App::TogglePort(int64_t port, bool active) {
  whitelist_->TogglePort(port, active);
  emitPortsUpdated();
}

}  // namespace vantrel
