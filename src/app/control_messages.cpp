// Control messages the phone sends on a terminal channel, dispatched by type.
// Short work happens on the delivering thread; anything that may wait runs in
// a background task.
#include "app/app.h"
#include "app/completion.h"
#include "common/json.h"
#include "common/log.h"
#include "common/tasks.h"
#include "webrtc/manager.h"

namespace vantrel {

namespace {

struct ControlMessage {
  std::string type, payload, sessionId, inviteId;
  int64_t cols = 0, rows = 0, port = 0, minutes = 0;
};

std::optional<ControlMessage> DecodeControl(std::string_view text) {
  auto obj = DecodeObject(text);
  if (!obj) return std::nullopt;
  ControlMessage m;
  FieldReader r(*obj);
  r.Get("type", m.type)
      .Get("payload", m.payload)
      .Get("cols", m.cols)
      .Get("rows", m.rows)
      .Get("port", m.port)
      .Get("minutes", m.minutes)
      .Get("sessionId", m.sessionId)
      .Get("inviteId", m.inviteId);
  if (!r.ok()) return std::nullopt;
  return m;
}

bool ValidPort(int64_t p) {
  return p >= 1 && p <= 65535;
}

}  // namespace

void App::replay(const std::shared_ptr<Terminal>& term) {
  std::string bytes =
      "\x1b"
      "c" +
      term->ringBuffer->ReadAll();
  auto m = currentManager();
  if (!m) return;
  (void)m->SendToTerminal(term->id, bytes);
  (void)m->SendControlToTerminal(term->id, ToText(Json{{"type", "replay-done"}}));
}

void App::handleTerminalMessage(const std::string& id, std::string_view message) {
  auto msg = DecodeControl(message);
  if (!msg) return;
  const std::string& type = msg->type;
  auto self = shared_from_this();

  if (type == "input") {
    if (auto term = getTerminal(id))
      if (auto p = term->currentProvider()) (void)p->Write(msg->payload);
  } else if (type == "resize") {
    auto term = getTerminal(id);
    if (!term || msg->cols <= 0 || msg->rows <= 0) return;
    std::shared_ptr<Provider> p;
    {
      std::lock_guard lock(term->mu);
      term->lastCols = static_cast<uint16_t>(msg->cols);
      term->lastRows = static_cast<uint16_t>(msg->rows);
      p = term->provider;
    }
    if (p) (void)p->Resize(static_cast<uint16_t>(msg->rows), static_cast<uint16_t>(msg->cols));
  } else if (type == "close-term") {
    closeTerminal(id);
  } else if (type == "request-replay") {
    if (auto term = getTerminal(id)) Go([self, term] { self->replay(term); });
  } else if (type == "set-timeout") {
    if (msg->minutes < 0) return;
    SetTimeout(msg->minutes);
    Logf("Session timeout set to %lld minute(s) (0 = never) by mobile.",
         static_cast<long long>(msg->minutes));
  } else if (type == "close_session") {
    LogLine("Received explicit close_session command from mobile. Destroying session...");
    Go([self] { self->RefreshSession(); });
  } else if (type == "complete") {
    Go([self, id, line = msg->payload] {
      auto term = self->getTerminal(id);
      auto m = self->currentManager();
      if (!term || !m) return;
      auto p = term->currentProvider();
      if (!p) return;
      if (auto done = completeLine(line, completionBaseDir(p->Pid())))
        (void)m->SendControlToTerminal(id, ToText(completeReply(*done)));
    });
  } else if (type == "add-port" || type == "remove-port") {
    if (!ValidPort(msg->port)) return;
    if (type == "add-port")
      AddPort(msg->port);
    else
      RemovePort(msg->port);
    Go([self, id] { self->sendPortsList(id); });
  } else if (type == "list-ports") {
    Go([self, id] { self->sendPortsList(id); });
  } else if (type == "check-port") {
    if (!ValidPort(msg->port)) return;
    Go([self, id, port = msg->port] { self->checkPort(id, port); });
  }
  // "kick-guest" and "revoke-invite" act on guest sessions, which this build
  // does not open; every other type is ignored by design.
}

}  // namespace vantrel
