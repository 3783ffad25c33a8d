// The set of local TCP ports a phone may reach through the proxy, each with
// an on/off flag. Safe from any thread (readers share, writers exclude).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/json.h"

namespace vantrel {

struct PortEntry {
  int64_t Port = 0;
  bool Active = false;

  friend bool operator==(const PortEntry&, const PortEntry&) = default;
};

// The outward row form {"port": n, "active": b}, in that order.
OrderedJson ToJson(const PortEntry& e);
// A list of rows; an empty list is [] (never null).
OrderedJson ToJson(const std::vector<PortEntry>& rows);

class WhitelistManager {
 public:
  // Lists the port as active, switching a listed but inactive port back on.
  void AddPort(int64_t port);
  void RemovePort(int64_t port);
  // Sets the flag of a listed port; an absent port is not added.
  void TogglePort(int64_t port, bool active);
  bool IsAllowed(int64_t port) const;
  // A copy of every row, active or not, in ascending port order.
  std::vector<PortEntry> GetAll() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, bool> ports_;
};

std::shared_ptr<WhitelistManager> NewWhitelistManager();

}  // namespace vantrel
