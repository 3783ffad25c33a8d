// Port operations of the App seen by the phone and the window: the "ports"
// list with Metro and Flutter servers, one port's check, and DetectMetro.
#include "app/app.h"
#include "common/json.h"
#include "proxy/probe.h"
#include "webrtc/manager.h"

namespace vantrel {

std::optional<std::vector<int64_t>> App::activePorts() const {
  std::vector<int64_t> out;
  for (const auto& row : whitelist_->GetAll())
    if (row.Active) out.push_back(row.Port);
  if (out.empty()) return std::nullopt;
  return out;
}

void App::sendPortsList(const std::string& id) {
  auto ports = activePorts();
  PortClasses classes = ports ? classifyPorts(*ports) : PortClasses{};
  Json msg = {{"type", "ports"},
              {"ports", ports ? Json(*ports) : Json(nullptr)},
              {"metro", Json(classes.metro)},
              {"flutter", Json(classes.flutter)}};
  if (auto m = currentManager()) (void)m->SendControlToTerminal(id, ToText(msg));
}

void App::checkPort(const std::string& id, int64_t port) {
  std::string result = probePort(port);
  Json msg = {{"type", "port-check"}, {"port", port}, {"result", result}};
  if (auto m = currentManager()) (void)m->SendControlToTerminal(id, ToText(msg));
}

int64_t App::DetectMetro() const {
  std::vector<int64_t> listed;
  for (const auto& row : whitelist_->GetAll()) listed.push_back(row.Port);
  return DetectMetroAmong(listed);
}

}  // namespace vantrel
