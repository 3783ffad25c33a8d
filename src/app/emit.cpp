// The UI event channel and its console form for headless mode.
#include <unistd.h>

#include <cerrno>

#include "app/app.h"
#include "app/pairing_box.h"
#include "common/callback.h"
#include "common/log.h"

namespace vantrel {

namespace {

// The default text of a value, as a log line shows it.
std::string ValueText(const OrderedJson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return ToText(v);
}

void WriteStdout(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void App::emit(const std::string& name, std::vector<OrderedJson> values) {
  if (headless) {
    headlessEmit(name, values);
    return;
  }
  Fire("emitGUI", emitGUI, name, values);
}

void App::headlessEmit(const std::string& name, const std::vector<OrderedJson>& values) {
  if (name == "status-update") {
    if (!values.empty()) Logf("[status] %s", ValueText(values[0]).c_str());
  } else if (name == "ports-updated") {
    std::string list;
    for (const auto& row : whitelist_->GetAll()) {
      if (!row.Active) continue;
      if (!list.empty()) list += ", ";
      list += std::to_string(row.Port);
    }
    Logf("[ports] whitelist now: %s", list.c_str());
  } else if (name == "session-updated") {
    printPairingQR();
  } else if (name == "link-updated") {
    if (values.empty() || !values[0].is_object()) return;
    const OrderedJson& m = values[0];
    auto linked = m.find("linked");
    if (linked != m.end() && linked->is_boolean() && linked->get<bool>()) {
      auto email = m.find("email");
      std::string text = email == m.end() ? "<nil>" : ValueText(*email);
      Logf("[link] Linked to account (%s) \u2014 one-tap reconnect enabled.", text.c_str());
    } else {
      LogLine("[link] Not linked to an account.");
    }
  }
}

void App::printPairingQR() const {
  WriteStdout(PairingBox(identity()));
}

}  // namespace vantrel
