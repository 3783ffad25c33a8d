// Port whitelist. Rows are reported sorted by port so that the window and the
// phone show a stable list; no caller depends on any other order.
#include "proxy/whitelist.h"

#include <algorithm>
#include <mutex>

namespace vantrel {

// Keys come out in insertion order, "port" then "active".
OrderedJson ToJson(const PortEntry& e) {
  OrderedJson row = OrderedJson::object();
  row["port"] = e.Port;
  row["active"] = e.Active;
  return row;
}

OrderedJson ToJson(const std::vector<PortEntry>& rows) {
  OrderedJson list = OrderedJson::array();
  for (const auto& r : rows) list.push_back(ToJson(r));
  return list;
}

std::shared_ptr<WhitelistManager> NewWhitelistManager() {
  return std::make_shared<WhitelistManager>();
}

void WhitelistManager::AddPort(int64_t port) {
  std::unique_lock lock(mu_);
  // Adding a port also reactivates an existing entry that had been toggled off.
  ports_[port] = true;
}

void WhitelistManager::RemovePort(int64_t port) {
  std::unique_lock lock(mu_);
  ports_.erase(port);
}

void WhitelistManager::TogglePort(int64_t port, bool active) {
  std::unique_lock lock(mu_);
  // Only listed ports change; toggling an unknown port does not add it.
  if (auto it = ports_.find(port); it != ports_.end()) it->second = active;
}

bool WhitelistManager::IsAllowed(int64_t port) const {
  std::shared_lock lock(mu_);
  auto it = ports_.find(port);
  // A port is allowed only when it is listed and active. The shared lock lets many dial tasks
  // check at once.
  return it != ports_.end() && it->second;
}

std::vector<PortEntry> WhitelistManager::GetAll() const {
  std::vector<PortEntry> rows;
  {
    std::shared_lock lock(mu_);
    rows.reserve(ports_.size());
    for (const auto& [port, active] : ports_) rows.push_back({port, active});
  }
  // Sorting happens after the lock is released, on the private copy.
  std::sort(rows.begin(), rows.end(),
            [](const PortEntry& a, const PortEntry& b) { return a.Port < b.Port; });
  return rows;
}

}  // namespace vantrel
