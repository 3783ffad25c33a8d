// Session rotation and the owner's connection setup: a new identity and
// room, a fresh peer-connection manager, the signaling client with its
// handlers, the relay-credential exchange and the rebuild after a lost
// connection.
#include "app/app.h"
#include "common/context.h"
#include "common/log.h"
#include "common/tasks.h"
#include "common/timer.h"
#include "proxy/tunnel.h"
#include "signaling/client.h"
#include "signaling/messages.h"
#include "signaling/settings.h"
#include "webrtc/manager.h"

namespace vantrel {

namespace {

// How long an offer may wait for relay credentials before the agent answers
// with the servers it already knows.
constexpr std::chrono::milliseconds kTurnWait{2500};

// Candidates held back with a waiting offer; a phone gathers a handful, so
// more than this is a misbehaving peer and the rest are dropped.
constexpr size_t kMaxPendingCandidates = 64;

}  // namespace

std::vector<ICEServer> stunOnlyServers() {
  return DefaultICEServers();
}

std::vector<ICEServer> parseICEServers(std::string_view frame) {
  std::vector<ICEServer> out;
  for (const auto& s : signaling::DecodeTurnCredentials(frame).iceServers) {
    ICEServer e;
    e.urls = s.urls;
    if (!s.username.empty()) {
      e.username = s.username;
      e.credential = s.credential;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::shared_ptr<signaling::Client> App::signalingClient() const {
  std::lock_guard lock(sigMu_);
  return sigClient_;
}

OrderedJson App::RefreshSession() {
  // Rotations never interleave; handlers that may run on the thread a
  // rotation closes start rotations on tasks of their own, so none waits here
  // on its own read loop.
  std::lock_guard rotation(rotationMu_);
  LogLine("Manual Refresh Triggered: Rotating Session and PIN...");
  {
    std::lock_guard lock(sessionMu);
    stopSessionTimersLocked();
    sessionConnectedAt_ = {};
    pendingNewWindow_ = false;
  }
  std::shared_ptr<signaling::Client> oldClient;
  {
    std::lock_guard lock(sigMu_);
    oldClient = std::move(sigClient_);
  }
  if (oldClient) (void)oldClient->Close();
  std::shared_ptr<Manager> oldManager;
  {
    std::lock_guard lock(mgrMu);
    oldManager = std::move(webrtcManager_);
  }
  if (oldManager) {
    oldManager->OnConnectionStateChange.Clear();
    (void)oldManager->Close();
  }
  if (auto t = std::atomic_load(&tunnel_)) t->CloseAll();
  closeAllTerminals();

  SessionIdentity fresh = NewSessionIdentity();
  {
    std::lock_guard lock(identityMu_);
    identity_ = fresh;
  }
  {
    std::lock_guard lock(connMu);
    iceServers_ = stunOnlyServers();
    pendingOffer_.reset();
    pendingCandidates_.clear();
    applyingHeldOffer_ = false;
    awaitingTurn_ = false;
  }
  setupWebRTC(stunOnlyServers());

  auto client = signaling::NewClient(signalingURL ? signalingURL() : signaling::SignalingURL(),
                                     fresh.sessionID);
  client->SetJoinData(signaling::JoinRoomData(std::nullopt, fresh.pin));
  installSignalingHandlers(*client);
  {
    std::lock_guard lock(sigMu_);
    sigClient_ = client;
  }
  std::weak_ptr<App> weak = weak_from_this();
  Go([weak, client] {
    auto st = client->Connect(Context::Background());
    auto self = weak.lock();
    if (!self) return;
    if (!st) {
      Logf("Failed to connect to signaling server on refresh: %s", st.error().message().c_str());
      self->emit("status-update", {"Signaling Server Offline"});
      return;
    }
    self->emit("status-update", {"Waiting for Mobile Device..."});
  });

  OrderedJson info = SessionInfo(fresh);
  emit("session-updated", {info});
  return info;
}

void App::installSignalingHandlers(signaling::Client& c) {
  std::weak_ptr<App> weak = weak_from_this();
  c.OnPeerJoin = [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->emit("status-update", {"Mobile Device Connected. Waiting for Handshake..."});
    LogLine("New peer joined. Requesting relay credentials over signaling...");
    self->requestTurnAndSetup();
  };
  c.OnTurnCredentials = [weak](const std::string& frame) {
    if (auto self = weak.lock()) self->onTurnCredentials(parseICEServers(frame));
  };
  c.OnEndSession = [weak] {
    auto self = weak.lock();
    if (!self) return;
    LogLine("Mobile requested a new session. Rotating session and QR...");
    Go([self] { self->RefreshSession(); });
  };
  c.OnOffer = [weak](const std::string& offer) {
    auto self = weak.lock();
    if (!self) return;
    self->emit("status-update", {"Performing P2P Handshake..."});
    {
      std::lock_guard lock(self->connMu);
      if (self->awaitingTurn_) {
        self->pendingOffer_ = offer;
        self->pendingCandidates_.clear();  // they belonged to an earlier offer
        LogLine("Offer arrived before relay creds; buffering until ready.");
        return;
      }
    }
    auto m = self->currentManager();
    if (!m) {
      LogLine("No WebRTC manager for incoming offer.");
      return;
    }
    if (auto st = m->HandleRemoteOffer(offer); !st)
      Logf("Error handling remote offer: %s", st.error().message().c_str());
  };
  c.OnCandidate = [weak](const std::string& candidate) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->connMu);
      if ((self->awaitingTurn_ && self->pendingOffer_) || self->applyingHeldOffer_) {
        if (self->pendingCandidates_.size() < kMaxPendingCandidates)
          self->pendingCandidates_.push_back(candidate);
        return;
      }
    }
    self->applyRemoteCandidate(candidate);
  };
}

void App::requestTurnAndSetup() {
  std::weak_ptr<App> weak = weak_from_this();
  {
    std::lock_guard lock(connMu);
    awaitingTurn_ = true;
    if (turnTimer_) turnTimer_->Stop();
    turnTimer_ = AfterFunc(kTurnWait, [weak] {
      auto self = weak.lock();
      if (!self) return;
      LogLine("Relay credentials timed out; proceeding with last-known/STUN.");
      self->onTurnCredentials({});
    });
  }
  auto client = signalingClient();
  if (!client) return;
  if (auto st = client->Send(signaling::type::kGetTurn); !st)
    Logf("Failed to request TURN credentials: %s", st.error().message().c_str());
}

void App::onTurnCredentials(std::vector<ICEServer> servers) {
  std::vector<ICEServer> copy;
  std::optional<std::string> offer;
  {
    std::lock_guard lock(connMu);
    if (!awaitingTurn_) return;
    awaitingTurn_ = false;
    if (turnTimer_) turnTimer_->Stop();
    turnTimer_.reset();
    if (!servers.empty()) iceServers_ = std::move(servers);
    copy = iceServers_;
    offer = std::move(pendingOffer_);
    pendingOffer_.reset();
    applyingHeldOffer_ = offer.has_value();
  }
  Logf("Rebuilding WebRTC with %zu ICE server(s).", copy.size());
  setupWebRTC(copy);
  if (!offer) return;
  emit("status-update", {"Performing P2P Handshake..."});
  if (auto m = currentManager()) {
    if (auto st = m->HandleRemoteOffer(*offer); !st)
      Logf("Error handling buffered offer: %s", st.error().message().c_str());
  }
  // The candidates that came with the offer, and any that arrived while it
  // was being applied, now reach the manager that has the offer.
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(connMu);
    applyingHeldOffer_ = false;
    candidates.swap(pendingCandidates_);
  }
  for (const auto& c : candidates) applyRemoteCandidate(c);
}

void App::applyRemoteCandidate(const std::string& candidate) {
  auto m = currentManager();
  if (!m) return;
  if (auto st = m->HandleRemoteCandidate(candidate); !st)
    Logf("Error handling remote candidate: %s", st.error().message().c_str());
}

void App::setupWebRTC(std::vector<ICEServer> servers) {
  std::lock_guard setup(setupMu);
  if (auto old = currentManager()) {
    old->OnConnectionStateChange.Clear();
    (void)old->Close();
  }
  // The old tunnel's streams end with their peer connection: no local
  // connection outlives the phone that opened it.
  if (auto old = std::atomic_exchange(&tunnel_, std::shared_ptr<Tunnel>())) old->CloseAll();
  if (servers.empty()) servers = stunOnlyServers();
  auto created = NewManager(std::move(servers));
  if (!created) {
    Logf("Failed to create WebRTC manager: %s", created.error().message().c_str());
    return;
  }
  std::shared_ptr<Manager> m = *created;
  std::weak_ptr<App> weak = weak_from_this();
  std::weak_ptr<Manager> weakM = m;
  m->OnLocalAnswer.Set([weak](const std::string& json) {
    auto self = weak.lock();
    if (!self) return;
    if (auto c = self->signalingClient())
      (void)c->Send(signaling::type::kSdpAnswer, signaling::RawJson{json});
  });
  m->OnLocalCandidate.Set([weak](const std::string& json) {
    auto self = weak.lock();
    if (!self) return;
    if (auto c = self->signalingClient())
      (void)c->Send(signaling::type::kIceCandidate, signaling::RawJson{json});
  });
  m->OnConnectionStateChange.Set([weak, weakM](const std::string& state) {
    auto self = weak.lock();
    if (self) self->onConnectionState(weakM.lock(), state);
  });
  m->OnTerminalOpen.Set([weak](const std::string& id) {
    auto self = weak.lock();
    if (!self) return;
    self->emit("status-update", {"P2P Connection Established (Secure)"});
    self->getOrCreateTerminal(id);
  });
  m->OnTerminalMessage.Set([weak](const std::string& id, std::string_view data) {
    if (auto self = weak.lock()) self->handleTerminalMessage(id, data);
  });
  auto tunnel = NewTunnel(whitelist_, [weakM](std::string frame) -> Status {
    auto mgr = weakM.lock();
    if (!mgr) return Fail("proxy channel is not initialized");
    return mgr->SendProxy(frame);
  });
  m->OnProxyMessage.Set([tunnel](std::string_view frame) { tunnel->HandleFrame(frame); });
  m->OnFileMessage.Set([weak](std::string_view data, bool isString) {
    if (auto self = weak.lock()) self->handleFileMessage(data, isString);
  });
  std::atomic_store(&tunnel_, tunnel);
  std::lock_guard lock(mgrMu);
  webrtcManager_ = m;
}

void App::onConnectionState(const std::shared_ptr<Manager>& bound, const std::string& state) {
  {
    std::lock_guard lock(mgrMu);
    if (!bound || webrtcManager_ != bound) {
      Logf("Ignoring '%s' from a replaced WebRTC manager.", state.c_str());
      return;
    }
  }
  if (state == "connected") {
    onSessionConnected();
  } else if (state == "disconnected") {
    LogLine("WebRTC connection transiently disconnected; awaiting ICE recovery...");
    emit("status-update", {"Reconnecting..."});
  } else if (state == "failed" || state == "closed") {
    LogLine("WebRTC Connection Lost. Resetting for new connections...");
    emit("status-update", {"Waiting for Mobile Device..."});
    std::vector<ICEServer> copy;
    {
      std::lock_guard lock(connMu);
      copy = iceServers_;
    }
    // Rebuilding closes the manager whose callback this is; do it on a task
    // so the connection's event thread is never waiting on itself.
    std::weak_ptr<App> weak = weak_from_this();
    Go([weak, copy] {
      if (auto self = weak.lock()) self->setupWebRTC(copy);
    });
  }
}

void App::shutdownHeadless() {
  if (auto c = signalingClient()) (void)c->Close();
  if (auto m = currentManager()) (void)m->Close();
  closeAllTerminals();
}

}  // namespace vantrel
