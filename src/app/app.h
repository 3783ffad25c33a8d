// App is the one application object of the agent: it owns the session
// identity, the port whitelist and (as they arrive) the signaling client,
// the peer connection, the terminals and the guests, and it reports changes
// to the user interface through emit(). Bound operations may be called from
// any thread; startupCore runs once, on the thread that starts the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/identity.h"
#include "attachments/attachments.h"
#include "common/json.h"
#include "proxy/whitelist.h"

namespace vantrel {

class App : public std::enable_shared_from_this<App> {
 public:
  // Set before start.
  bool headless = false;
  std::vector<int64_t> initialPorts;
  // Receives UI events in window mode (the window shell's bridge); an empty
  // sink drops them.
  std::function<void(const std::string& name, const std::vector<OrderedJson>& values)> emitGUI;

  // Start-up shared by both run modes.
  void startupCore();
  // Headless teardown on a signal: closes the session's connections and
  // terminals (guest sessions are left to the process exit).
  void shutdownHeadless();

  // Bound operations.
  OrderedJson GetSessionInfo() const;
  OrderedJson RefreshSession();
  std::vector<PortEntry> GetPorts() const;
  void AddPort(int64_t port);
  void RemovePort(int64_t port);
  void TogglePort(int64_t port, bool active);

  // UI events: the console form in headless mode, the window otherwise.
  void emit(const std::string& name, std::vector<OrderedJson> values = {});
  void headlessEmit(const std::string& name, const std::vector<OrderedJson>& values);
  void printPairingQR() const;

  SessionIdentity identity() const;
  int64_t testMaxMin() const { return testMaxMin_; }
  std::shared_ptr<WhitelistManager> whitelist() const { return whitelist_; }
  // Absent when the attachments folder could not be resolved at start-up.
  std::shared_ptr<Receiver> attachRx() const { return attachRx_; }

 private:
  void emitPortsUpdated();

  int64_t testMaxMin_ = 0;  // set once in startupCore
  std::shared_ptr<WhitelistManager> whitelist_ = NewWhitelistManager();
  std::shared_ptr<Receiver> attachRx_;  // set once in startupCore

  // The identity changes at every rotation while other threads read it;
  // the lock is held only to copy it, so readers see id and PIN together.
  mutable std::mutex identityMu_;
  SessionIdentity identity_;
};

std::shared_ptr<App> NewApp();

}  // namespace vantrel
