// Peer-connection manager: creation, offer and candidate handling, channel
// routing by label, connection state and the selected candidate pair.
#include "webrtc/manager.h"

#include <cstdlib>

#include "common/json.h"
#include "common/log.h"
#include "webrtc/manager_limits.h"

namespace vantrel {

using namespace manager;

// The compiled-in URL is the default; VANTREL_STUN_URL replaces it when set. If the variable is
// set but empty, no ICE server is used at all.
std::vector<ICEServer> DefaultICEServers() {
  std::string url = VANTREL_DEFAULT_STUN_URL;
  if (const char* env = std::getenv("VANTREL_STUN_URL")) url = env;
  if (url.empty()) return {};
  return {ICEServer{{url}, "", ""}};
}

Result<std::shared_ptr<Manager>> NewManager(std::vector<ICEServer> iceServers) {
  return newManager(std::move(iceServers), false);
}

// Differs from NewManager only in the timing profile that newManager picks.
Result<std::shared_ptr<Manager>> NewGuestManager(std::vector<ICEServer> iceServers) {
  return newManager(std::move(iceServers), true);
}

Result<std::shared_ptr<Manager>> newManager(std::vector<ICEServer> iceServers, bool guest) {
  webrtc::PeerConnectionConfig config;
  // An empty list from the caller falls back to the defaults, which may themselves be empty.
  config.ice_servers = iceServers.empty() ? DefaultICEServers() : std::move(iceServers);
  const char* force = std::getenv("VANTREL_FORCE_RELAY");
  // Relay-only mode turns on only when the value is exactly "1"; "true" or "yes" leave it off.
  if (force && std::string_view(force) == "1") {
    config.transport_policy = webrtc::IceTransportPolicy::kRelay;
    LogLine("[ICE] FORCE RELAY enabled (VANTREL_FORCE_RELAY=1) \u2014 relay-only mode (test)");
  }
  config.timing = guest ? webrtc::TimingProfile::Guest() : webrtc::TimingProfile::Owner();
  auto pc = webrtc::NewPeerConnection(std::move(config));
  if (!pc) return FailWrap("failed to create peer connection", pc.error());
  auto m = std::make_shared<Manager>(*pc);
  // attach runs only once make_shared owns the Manager, because weak_from_this would be empty
  // inside the constructor.
  m->attach();
  return m;
}

void Manager::attach() {
  // Each callback holds only a weak pointer, so the callbacks never keep the Manager alive; once
  // it is gone they do nothing.
  std::weak_ptr<Manager> weak = weak_from_this();
  peerConnection->SetOnLocalCandidate([weak](const webrtc::IceCandidate& c) {
    auto self = weak.lock();
    // An empty candidate marks the end of gathering, and nothing is forwarded for it.
    if (!self || c.candidate.empty()) return;  // end of gathering: nothing is sent
    OrderedJson j = OrderedJson::object();
    j["candidate"] = c.candidate;
    j["sdpMid"] = c.sdp_mid;
    j["sdpMLineIndex"] = c.sdp_mline_index;
    // The field is always sent as JSON null.
    j["usernameFragment"] = nullptr;
    self->OnLocalCandidate.Fire("OnLocalCandidate", ToText(j));
  });
  peerConnection->SetOnDataChannel([weak](std::shared_ptr<webrtc::DataChannel> dc) {
    if (auto self = weak.lock()) self->onDataChannel(dc);
  });
  peerConnection->SetOnConnectionStateChange([weak](webrtc::PeerConnectionState s) {
    if (auto self = weak.lock()) self->onStateChange(s);
  });
}

void Manager::onDataChannel(const std::shared_ptr<webrtc::DataChannel>& dc) {
  const std::string label = dc->label();
  Logf("New DataChannel: %s", label.c_str());
  std::weak_ptr<Manager> weak = weak_from_this();
  // Channels are routed by label: proxy, file, then the terminal prefix. A second channel with the
  // same label replaces the stored one.
  if (label == kProxyLabel) {
    {
      std::lock_guard lock(channelMu_);
      proxyChannel_ = dc;
    }
    watchDrain(dc, kProxyBufferedCeiling);
    // The reference is kept after a close (later sends fail with the
    // transport's error); the close only ends waits on it.
    dc->SetOnClose([weak] {
      // Closing the proxy channel only wakes waiting senders; proxyChannel_ still points at it.
      if (auto self = weak.lock()) self->wakeSenders();
    });
    dc->SetOnMessage([weak](std::string_view data, bool) {
      if (auto self = weak.lock()) self->OnProxyMessage.Fire("OnProxyMessage", data);
    });
    return;
  }
  if (label == kFileLabel) {
    {
      std::lock_guard lock(channelMu_);
      fileChannel_ = dc;
    }
    dc->SetOnMessage([weak](std::string_view data, bool isBinary) {
      // The last argument is true for text messages, because isBinary is inverted here.
      if (auto self = weak.lock()) self->OnFileMessage.Fire("OnFileMessage", data, !isBinary);
    });
    return;
  }
  if (label.starts_with(kTerminalLabelPrefix)) {
    // The terminal id is whatever follows the prefix; the prefix followed by "7" gives id "7".
    std::string id = label.substr(kTerminalLabelPrefix.size());
    {
      std::unique_lock lock(termMu);
      // A second channel with an id already in use replaces the earlier entry.
      termChannels[id] = dc;
    }
    watchDrain(dc, kTerminalBufferedCeiling);
    dc->SetOnOpen([weak, id, label] {
      Logf("Terminal channel '%s' is open", label.c_str());
      if (auto self = weak.lock()) self->OnTerminalOpen.Fire("OnTerminalOpen", id);
    });
    dc->SetOnMessage([weak, id](std::string_view data, bool) {
      if (auto self = weak.lock()) self->OnTerminalMessage.Fire("OnTerminalMessage", id, data);
    });
    dc->SetOnClose([weak, id] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::unique_lock lock(self->termMu);
        self->termChannels.erase(id);
        // The id's send mutex entry is dropped together with the channel, under the same exclusive
        // lock.
        self->termSendMu.erase(id);
      }
      // Senders are woken after termMu is released, so a woken sender that takes termMu does not
      // block on this callback.
      self->wakeSenders();
    });
    return;
  }
  Logf("Ignoring unknown data channel: %s", label.c_str());
}

// A sender waiting on this channel's queue wakes as soon as it drains to its
// ceiling (the threshold), rather than at the next 5 ms look.
void Manager::watchDrain(const std::shared_ptr<webrtc::DataChannel>& dc, size_t ceiling) {
  std::weak_ptr<Manager> weak = weak_from_this();
  // The low-buffer event fires when the queue drains to `ceiling`, which is also the limit senders
  // wait on.
  dc->SetBufferedAmountLowThreshold(ceiling);
  dc->SetOnBufferedAmountLow([weak] {
    if (auto self = weak.lock()) self->wakeSenders();
  });
}

void Manager::onStateChange(webrtc::PeerConnectionState state) {
  std::string name = webrtc::StateName(state);
  Logf("Peer Connection State has changed: %s", name.c_str());
  // The selected pair is logged only on reaching connected, when one should exist.
  if (state == webrtc::PeerConnectionState::kConnected) logSelectedCandidatePair();
  // A failed or closed connection wakes senders so they stop waiting on channels that will never
  // drain.
  if (state == webrtc::PeerConnectionState::kFailed ||
      state == webrtc::PeerConnectionState::kClosed)
    wakeSenders();
  OnConnectionStateChange.Fire("OnConnectionStateChange", name);
}

void Manager::logSelectedCandidatePair() const {
  auto pair = peerConnection->GetSelectedPair();
  if (!pair) {
    LogLine("[ICE] selected candidate pair unavailable: <nil>");
    return;
  }
  Logf("[ICE] selected pair: local=%s (%s/%s) <-> remote=%s (%s/%s)", pair->local.address.c_str(),
       pair->local.type.c_str(), pair->local.protocol.c_str(), pair->remote.address.c_str(),
       pair->remote.type.c_str(), pair->remote.protocol.c_str());
}

// Returns {is relay, pair known}. It is relay if either side's candidate is a relay; {false,
// false} means no pair is selected yet.
std::pair<bool, bool> Manager::SelectedPairIsRelay() const {
  auto pair = peerConnection->GetSelectedPair();
  if (!pair) return {false, false};
  return {pair->local.type == "relay" || pair->remote.type == "relay", true};
}

Status Manager::HandleRemoteOffer(std::string_view offerJSON) {
  std::string type, sdp;
  auto obj = ParseJson(offerJSON);
  if (!obj || !obj->is_object()) return Fail("failed to unmarshal offer: invalid JSON object");
  // Both members must be present with the right JSON types; the FieldReader chain reports a single
  // combined result.
  if (!FieldReader(*obj).Get("type", type).Get("sdp", sdp).ok())
    return Fail("failed to unmarshal offer: wrong type of a member");
  if (type != "offer")
    return Fail("failed to set remote description: description type is \"" + type +
                "\", not \"offer\"");
  auto answer = peerConnection->SetRemoteOffer(sdp);
  if (!answer) return FailWrap("failed to set remote description", answer.error());
  OrderedJson j = OrderedJson::object();
  j["type"] = "answer";
  j["sdp"] = *answer;
  // The answer is published only after the remote offer was accepted, as JSON with type first.
  OnLocalAnswer.Fire("OnLocalAnswer", ToText(j));
  return {};
}

Status Manager::HandleRemoteCandidate(std::string_view candidateJSON) {
  auto obj = ParseJson(candidateJSON);
  if (!obj || !obj->is_object()) return Fail("failed to unmarshal candidate: invalid JSON object");
  webrtc::IceCandidate c;
  int64_t index = 0;
  std::string ufrag;
  if (!FieldReader(*obj)
           .Get("candidate", c.candidate)
           .Get("sdpMid", c.sdp_mid)
           .Get("sdpMLineIndex", index)
           .Get("usernameFragment", ufrag)
           .ok())
    return Fail("failed to unmarshal candidate: wrong type of a member");
  // The index is read as a 64-bit integer, then narrowed to int.
  c.sdp_mline_index = static_cast<int>(index);
  if (auto st = peerConnection->AddRemoteCandidate(c); !st)
    return FailWrap("failed to add ice candidate", st.error());
  return {};
}

Status Manager::Close() {
  // The transport delivers no channel events once closed, and its channels
  // keep whatever they had queued: the flag is what ends waiting senders.
  closed_ = true;
  wakeSenders();
  peerConnection->Close();
  return {};
}

std::vector<std::string> Manager::TerminalIDs() const {
  // A shared lock lets several readers list ids at once. The ids come out in the container's
  // iteration order.
  std::shared_lock lock(termMu);
  std::vector<std::string> ids;
  for (const auto& [id, dc] : termChannels) ids.push_back(id);
  return ids;
}

}  // namespace vantrel
