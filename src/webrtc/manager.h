// Manager wraps one peer connection in which the agent answers the remote
// peer's offer. It sorts the data channels the peer opens by label (terminal
// channels, the proxy channel, the file channel) and hands every event to the
// callback slots its owner fills; the answer and local candidates leave through
// callbacks too, since the manager never talks to the signaling server.
// Any thread may call its operations; callbacks come on the connection's
// event thread, and a slot may be replaced or cleared while that runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/callback.h"
#include "common/error.h"
#include "webrtc/peer_connection.h"

namespace vantrel {

using ICEServer = webrtc::IceServer;

// The list used whenever an empty one is given: the built-in public STUN
// server, or VANTREL_STUN_URL when set (empty there means no server at all).
std::vector<ICEServer> DefaultICEServers();

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  GuardedSlot<void(const std::string& json)> OnLocalAnswer;
  GuardedSlot<void(const std::string& json)> OnLocalCandidate;
  GuardedSlot<void(const std::string& id)> OnTerminalOpen;
  GuardedSlot<void(const std::string& id, std::string_view data)> OnTerminalMessage;
  GuardedSlot<void(std::string_view data)> OnProxyMessage;
  GuardedSlot<void(std::string_view data, bool isString)> OnFileMessage;
  GuardedSlot<void(const std::string& state)> OnConnectionStateChange;

  explicit Manager(std::shared_ptr<webrtc::PeerConnection> pc) : peerConnection(std::move(pc)) {}

  Status HandleRemoteOffer(std::string_view offerJSON);
  Status HandleRemoteCandidate(std::string_view candidateJSON);
  // (isRelay, known): whether the nominated pair goes through a TURN relay.
  std::pair<bool, bool> SelectedPairIsRelay() const;
  Status Close();

  // Send operations.
  Status SendToTerminal(const std::string& id, std::string_view payload);
  Status SendControlToTerminal(const std::string& id, std::string_view json);
  void BroadcastControl(std::string_view json);
  Status SendProxy(std::string_view frame);
  Status SendFileControl(std::string_view json);

  // The terminal ids whose channel is open or opening.
  std::vector<std::string> TerminalIDs() const;

 private:
  friend Result<std::shared_ptr<Manager>> newManager(std::vector<ICEServer>, bool);
  // The end-to-end test peer samples buffered amounts and sends raw through it.
  friend struct ManagerTestAccess;
  void attach();
  void onDataChannel(const std::shared_ptr<webrtc::DataChannel>& dc);
  void onStateChange(webrtc::PeerConnectionState state);
  void logSelectedCandidatePair() const;
  // Flow control: a sender waits here while its channel holds more than
  // ceiling bytes; see manager_send.cpp.
  Status waitForRoom(const webrtc::DataChannel& dc, size_t ceiling);
  void watchDrain(const std::shared_ptr<webrtc::DataChannel>& dc, size_t ceiling);
  void wakeSenders();

  std::shared_ptr<webrtc::DataChannel> terminalChannel(const std::string& id) const;
  std::shared_ptr<std::mutex> sendLock(const std::string& id);
  std::shared_ptr<webrtc::DataChannel> proxyChannel() const;
  std::shared_ptr<webrtc::DataChannel> fileChannel() const;

  const std::shared_ptr<webrtc::PeerConnection> peerConnection;

  mutable std::mutex channelMu_;  // guards proxyChannel_ and fileChannel_
  std::shared_ptr<webrtc::DataChannel> proxyChannel_;
  std::shared_ptr<webrtc::DataChannel> fileChannel_;

  mutable std::shared_mutex termMu;
  std::unordered_map<std::string, std::shared_ptr<webrtc::DataChannel>> termChannels;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> termSendMu;

  // Senders waiting for a channel to drain sleep on flowCv_; the channels'
  // buffered-amount-low and close events, and Close, wake them.
  std::mutex flowMu_;
  std::condition_variable flowCv_;
  std::atomic<bool> closed_{false};
};

Result<std::shared_ptr<Manager>> NewManager(std::vector<ICEServer> iceServers);
Result<std::shared_ptr<Manager>> NewGuestManager(std::vector<ICEServer> iceServers);
Result<std::shared_ptr<Manager>> newManager(std::vector<ICEServer> iceServers, bool guest);

}  // namespace vantrel
