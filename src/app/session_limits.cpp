// The phone's limit on a session's duration (a warning five minutes before
// the end, then a soft disconnect that keeps the session for a reconnect) and
// the desktop's kill switch.
#include <thread>

#include "app/app.h"
#include "common/log.h"
#include "common/tasks.h"
#include "webrtc/manager.h"

namespace vantrel {

namespace {

// The warning comes this many minutes before the end of a window.
constexpr int64_t kWarnMinutesBefore = 5;
// Time for the last control frame to reach the phone before its connection
// is closed.
constexpr std::chrono::milliseconds kNotifyGrace{300};

}  // namespace

int64_t App::GetTimeout() const {
  std::lock_guard lock(sessionMu);
  return timeoutMinutes_;
}

void App::SetTimeout(int64_t minutes) {
  std::lock_guard lock(sessionMu);
  timeoutMinutes_ = minutes;
  armSessionTimerLocked();
}

void App::stopSessionTimersLocked() {
  if (sessionMaxTimer_) sessionMaxTimer_->Stop();
  if (sessionWarnTimer_) sessionWarnTimer_->Stop();
  sessionMaxTimer_.reset();
  sessionWarnTimer_.reset();
}

void App::armSessionTimerLocked() {
  stopSessionTimersLocked();
  const int64_t limit = testMaxMin_ >= 1 ? testMaxMin_ : timeoutMinutes_;
  if (limit < 1 || sessionConnectedAt_ == std::chrono::steady_clock::time_point{}) return;
  const auto remaining =
      sessionConnectedAt_ + limit * minuteLength - std::chrono::steady_clock::now();
  std::weak_ptr<App> weak = weak_from_this();
  if (remaining <= std::chrono::steady_clock::duration::zero()) {
    Go([weak] {
      if (auto self = weak.lock()) self->RefreshSession();
    });
    return;
  }
  const auto warnAhead = kWarnMinutesBefore * minuteLength;
  if (remaining > warnAhead) {
    sessionWarnTimer_ = AfterFunc(remaining - warnAhead, [weak] {
      auto self = weak.lock();
      if (!self) return;
      if (auto m = self->currentManager())
        m->BroadcastControl(
            ToText(Json{{"type", "session-expiring"}, {"minutes", kWarnMinutesBefore}}));
    });
  }
  sessionMaxTimer_ = AfterFunc(remaining, [weak, limit] {
    auto self = weak.lock();
    if (!self) return;
    Logf("Max session duration (%lld min) reached. Disconnecting (session kept for restore)...",
         static_cast<long long>(limit));
    if (auto m = self->currentManager())
      m->BroadcastControl(ToText(Json{{"type", "session-expired"}}));
    std::this_thread::sleep_for(kNotifyGrace);
    self->softDisconnect();
  });
}

void App::softDisconnect() {
  {
    std::lock_guard lock(sessionMu);
    pendingNewWindow_ = true;
    stopSessionTimersLocked();
  }
  std::vector<ICEServer> servers;
  {
    std::lock_guard lock(connMu);
    servers = iceServers_;
  }
  setupWebRTC(servers);
  emit("status-update", {"Session limit reached. Waiting for reconnect..."});
}

void App::KillSession() {
  LogLine("Session kill requested from the desktop. Notifying mobile and rotating...");
  if (auto m = currentManager()) m->BroadcastControl(ToText(Json{{"type", "session-killed"}}));
  std::this_thread::sleep_for(kNotifyGrace);
  RefreshSession();
}

void App::onSessionConnected() {
  std::lock_guard lock(sessionMu);
  if (pendingNewWindow_) {
    sessionConnectedAt_ = std::chrono::steady_clock::now();
    pendingNewWindow_ = false;
    LogLine("New max-duration window started after reconnect.");
  } else if (sessionConnectedAt_ == std::chrono::steady_clock::time_point{}) {
    sessionConnectedAt_ = std::chrono::steady_clock::now();
    LogLine("Session connected; max-duration clock started.");
  }
  armSessionTimerLocked();
}

}  // namespace vantrel
