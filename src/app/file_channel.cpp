// The file channel: the phone asks for the size policy, announces a file,
// sends its bytes as binary messages and ends the transfer; the App answers
// in JSON text messages on the same channel. Messages arrive one at a time.
#include "app/app.h"
#include "attachments/limits.h"
#include "common/json.h"
#include "common/log.h"
#include "webrtc/manager.h"

namespace vantrel {

using namespace attachments;

void App::fileReply(const Json& reply) {
  auto m = currentManager();
  if (!m) return;
  if (auto st = m->SendFileControl(ToText(reply)); !st)
    Logf("Attachment reply failed: %s", st.error().message().c_str());
}

void App::handleFileMessage(std::string_view message, bool isString) {
  auto rx = attachRx_;
  if (!rx) {
    if (isString)
      fileReply(
          {{"type", "file-error"}, {"message", "attachments are unavailable on this computer"}});
    return;
  }
  auto pathPolicy = [this] {
    auto m = currentManager();
    return m ? m->SelectedPairIsRelay() : std::pair<bool, bool>{false, false};
  };

  if (!isString) {
    if (auto st = rx->Chunk(message); !st) {
      fileReply({{"type", "file-error"}, {"message", st.error().message()}});
      return;
    }
    if (++fileChunkN_ % kRelayCheckEvery != 0) return;
    // A large transfer that began over a direct path may not go on through a
    // relay once the connection has fallen back to one.
    auto [declared, inFlight] = rx->InFlight();
    if (!inFlight || declared <= kRelayLimit) return;
    auto [isRelay, known] = pathPolicy();
    if (known && isRelay) {
      rx->Abort();
      fileReply({{"type", "file-error"},
                 {"code", "relay-fallback"},
                 {"message",
                  "connection fell back to relay \u2014 the relay size limit applies, transfer "
                  "cancelled"}});
    }
    return;
  }

  auto obj = DecodeObject(message);
  if (!obj) return;
  std::string type, id, name;
  int64_t size = 0;
  if (!FieldReader(*obj).Get("type", type).Get("id", id).Get("name", name).Get("size", size).ok())
    return;

  if (type == "file-policy") {
    auto [isRelay, known] = pathPolicy();
    fileReply({{"type", "file-policy"}, {"direct", known && !isRelay}, {"known", known}});
  } else if (type == "file-begin") {
    auto [isRelay, known] = pathPolicy();
    int64_t limit = known && !isRelay ? kDirectLimit : kRelayLimit;
    fileChunkN_ = 0;
    if (auto st = rx->Begin(id, name, size, limit); !st) {
      fileReply({{"type", "file-error"}, {"id", id}, {"message", st.error().message()}});
      return;
    }
    Logf("Attachment transfer started: %s (%lld bytes)", name.c_str(),
         static_cast<long long>(size));
  } else if (type == "file-end") {
    auto path = rx->End(id);
    if (!path) {
      fileReply({{"type", "file-error"}, {"id", id}, {"message", path.error().message()}});
      return;
    }
    Logf("Attachment saved: %s", path->c_str());
    fileReply({{"type", "file-saved"}, {"id", id}, {"path", *path}});
  } else if (type == "file-abort") {
    rx->Abort();
  }
}

}  // namespace vantrel
