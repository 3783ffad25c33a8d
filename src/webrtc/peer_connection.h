// The agent's WebRTC peer connection: answer-only, data channels only, built
// on libnice (ICE, STUN, TURN), OpenSSL (DTLS 1.2) and usrsctp (SCTP and the
// data channel establishment protocol). Its API follows the W3C shape so the
// connection manager can wrap it the way it would wrap a browser's
// RTCPeerConnection: configure, apply the remote offer and get the answer,
// trickle candidates both ways, accept the channels the peer opens.
//
// Threads: every callback (of the connection and of its channels) is
// delivered on the connection's own event thread, one at a time, with none of
// its locks held. Callbacks may call any method, Close included.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/callback.h"
#include "common/error.h"

namespace vantrel::webrtc {

class Core;

// One ICE server entry: "stun:host:port", "turn:host:port[?transport=tcp]"
// or "turns:host:port" URLs sharing one user name and credential.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // secret: never logged
};

enum class IceTransportPolicy { kAll, kRelay };

// How fast silence turns into "disconnected" and "failed", and how often an
// idle link is made to talk (SCTP heartbeats).
struct TimingProfile {
  std::chrono::milliseconds disconnected_timeout;
  std::chrono::milliseconds failed_timeout;
  std::chrono::milliseconds keepalive_interval;

  static TimingProfile Owner() {
    return {std::chrono::seconds(5), std::chrono::seconds(25), std::chrono::seconds(2)};
  }
  static TimingProfile Guest() {
    return {std::chrono::seconds(4), std::chrono::seconds(12), std::chrono::seconds(2)};
  }
};

struct PeerConnectionConfig {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy transport_policy = IceTransportPolicy::kAll;
  TimingProfile timing = TimingProfile::Owner();
  // Also gather on 127.0.0.1, so that a peer on the same machine (a browser
  // in a test, a local phone emulator) can connect.
  bool include_loopback = true;
};

// A trickled ICE candidate: the "candidate:..." attribute text (no "a="),
// with the media section it belongs to.
struct IceCandidate {
  std::string candidate;
  std::string sdp_mid;
  int sdp_mline_index = 0;
};

struct CandidateInfo {
  std::string type;     // "host", "srflx", "prflx", "relay"
  std::string address;  // IP address
  int port = 0;
  std::string protocol;  // "udp", "tcp"
};

struct SelectedPair {
  CandidateInfo local;
  CandidateInfo remote;
};

enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
// The W3C name: "new", "connecting", "connected", "disconnected", "failed", "closed".
const char* StateName(PeerConnectionState state);

// One data channel, opened by the remote peer. Any thread may call its
// methods; its callbacks come on the connection's event thread. Set them in
// the connection's data-channel callback, before that callback returns, to
// see every event.
class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  const std::string& label() const { return label_; }
  const std::string& protocol() const { return protocol_; }
  uint16_t id() const { return stream_; }
  bool ordered() const { return ordered_; }
  // "connecting", "open", "closing", "closed"
  const char* readyState() const;

  // Text messages may hold any bytes, zero bytes included; they travel as
  // WebRTC strings. Both fail when the channel is not open, the message is
  // larger than the peer accepts, or too much is queued already.
  Status SendText(std::string_view data);
  Status SendBinary(std::string_view data);

  // Bytes accepted by Send* that the peer has not acknowledged yet.
  size_t BufferedAmount() const;
  void SetBufferedAmountLowThreshold(size_t bytes);
  size_t BufferedAmountLowThreshold() const;

  // Starts the closing handshake (a reset of both stream directions); OnClose
  // follows once the peer has reset its side.
  void Close();

  void SetOnOpen(std::function<void()> fn) { on_open_.Set(std::move(fn)); }
  void SetOnClose(std::function<void()> fn) { on_close_.Set(std::move(fn)); }
  // The bytes are valid only during the call.
  void SetOnMessage(std::function<void(std::string_view data, bool is_binary)> fn) {
    on_message_.Set(std::move(fn));
  }
  void SetOnBufferedAmountLow(std::function<void()> fn) { on_buffered_low_.Set(std::move(fn)); }

 private:
  friend class Core;
  enum class ReadyState { kConnecting, kOpen, kClosing, kClosed };

  std::weak_ptr<Core> core_;
  std::string label_;
  std::string protocol_;
  uint16_t stream_ = 0;
  bool ordered_ = true;
  uint8_t reliability_type_ = 0;  // DCEP channel type without the unordered bit
  uint32_t reliability_param_ = 0;
  std::atomic<ReadyState> state_{ReadyState::kConnecting};
  // Guarded by the connection's send lock.
  size_t queued_bytes_ = 0;     // in our send queue
  size_t in_flight_bytes_ = 0;  // handed to SCTP, not yet acknowledged
  bool above_threshold_ = false;
  std::atomic<size_t> buffered_{0};  // queued + in flight, readable without the lock
  std::atomic<size_t> threshold_{0};

  GuardedSlot<void()> on_open_;
  GuardedSlot<void()> on_close_;
  GuardedSlot<void(std::string_view, bool)> on_message_;
  GuardedSlot<void()> on_buffered_low_;
};

// Any thread may call the methods; see the file comment for callbacks.
class PeerConnection {
 public:
  ~PeerConnection();

  // Applies the remote offer and returns the SDP answer. ICE gathering
  // starts; local candidates follow through OnLocalCandidate. Only one offer
  // per connection.
  Result<std::string> SetRemoteOffer(std::string_view offer_sdp);

  // Adds one trickled remote candidate; an empty candidate text means the
  // peer has finished gathering.
  Status AddRemoteCandidate(const IceCandidate& candidate);

  PeerConnectionState State() const;
  // The nominated candidate pair, once ICE has one.
  std::optional<SelectedPair> GetSelectedPair() const;

  // Ends the connection: the peer is told (SCTP ABORT, DTLS close_notify)
  // and every resource is released. Returns promptly and reports nothing
  // afterwards: no callback of the connection or its channels starts after
  // it returns. Called from another thread while a callback runs on the
  // event thread, it waits for that callback to return, so do not call it
  // holding a lock that a callback takes. Called from inside a callback, it
  // returns at once and the event thread ends after that callback.
  void Close();

  // Fill these before SetRemoteOffer.
  void SetOnLocalCandidate(std::function<void(const IceCandidate&)> fn);
  void SetOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn);
  void SetOnConnectionStateChange(std::function<void(PeerConnectionState)> fn);

  explicit PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<Core> core_;
};

Result<std::shared_ptr<PeerConnection>> NewPeerConnection(PeerConnectionConfig config);

}  // namespace vantrel::webrtc
