// The signaling client: one WebSocket connection to the signaling server for
// one room. It dials, announces itself with "join-room", sends envelopes,
// reads incoming messages on a thread of its own and hands each known type to
// a callback slot, and reconnects by itself when an established connection
// drops. It knows nothing of what the messages mean (see messages.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "signaling/limits.h"
#include "signaling/websocket.h"

namespace vantrel::signaling {

// RawJson is payload text that is already JSON; Send writes it unchanged
// (and refuses it when it is not valid JSON).
struct RawJson {
  std::string text;
};

// Knobs with production defaults; tests shorten the delays and add a trusted
// certificate. Set them before Connect.
struct ClientOptions {
  std::chrono::steady_clock::duration handshakeTimeout = kHandshakeTimeout;
  std::chrono::steady_clock::duration reconnectBaseDelay = kReconnectBaseDelay;
  ProxySettings proxy = ProxySettingsFromEnvironment();
  std::string extraRootCertsPEM;
};

// Client serves one room.
// Threads: Connect, Send, Close and SetJoinData may be called from any thread.
// The On... slots are filled before Connect and not changed afterwards;
// message callbacks run one at a time on the read loop's thread, OnJoined on
// a task of its own.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::string serverURL, std::string roomID);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "peer-joined": a phone was admitted to the room.
  std::function<void()> OnPeerJoin;
  // "sdp-offer", "sdp-answer", "ice-candidate": the raw text of `data`
  // (empty when the member is missing).
  std::function<void(const std::string& data)> OnOffer;
  std::function<void(const std::string& data)> OnAnswer;
  std::function<void(const std::string& data)> OnCandidate;
  // "end-session".
  std::function<void()> OnEndSession;
  // The rest get the whole received frame; their members sit at its top level.
  std::function<void(const std::string& frame)> OnTurnCredentials;
  std::function<void(const std::string& frame)> OnLinkEstablished;
  std::function<void(const std::string& frame)> OnSessionRegistered;
  std::function<void(const std::string& frame)> OnGuestJoinRequest;
  std::function<void(const std::string& frame)> OnKickGuest;
  // "join-room" has just been sent on a new connection (first or reconnected).
  std::function<void()> OnJoined;

  ClientOptions options;

  // JoinData is the `data` of "join-room", sent at every (re)connection;
  // nullopt sends no `data`. It may be replaced at any time.
  void SetJoinData(std::optional<Json> data);
  std::optional<Json> JoinData() const;

  const std::string& ServerURL() const { return serverURL_; }
  const std::string& RoomID() const { return roomID_; }

  // Connect dials once and, on success, starts the read loop. On failure it
  // returns "websocket dial error: ..." or "failed to join room: ..." and
  // starts nothing: no read loop, no reconnection. A client connects once:
  // "already connected" while it has a connection.
  Status Connect(std::shared_ptr<Context> ctx);

  // Send writes one envelope with this type, the client's room and the data:
  // none, raw JSON text, or a JSON value. "not connected" without a
  // connection; nothing is queued.
  Status Send(std::string_view type);
  Status Send(std::string_view type, const Json& data);
  Status Send(std::string_view type, const RawJson& data);
  // A plain string is ambiguous (raw JSON or a JSON string?); say which.
  Status Send(std::string_view type, const std::string& data) = delete;
  Status Send(std::string_view type, const char* data) = delete;

  // Close is final: it drops the connection at once (no closing handshake),
  // stops reconnection, and aborts a dial in progress so that it installs
  // nothing. A second Close, or a Close before Connect, returns no error.
  // It does not wait for a callback already under way (on the read loop or
  // OnJoined's task), so a callback must not reach state that dies with its
  // caller: capture a weak or shared pointer, not a bare this.
  Status Close();

 private:
  Status sendText(std::string_view type, std::string_view rawData, bool hasData);
  Status dial(const std::shared_ptr<Context>& ctx);
  void readLoop(std::shared_ptr<WebSocket> conn);
  void reconnect();
  void dispatch(const std::string& frame);

  const std::string serverURL_;
  const std::string roomID_;

  // mu_ guards conn_, closed_, ctx_ and dialCtx_; it is never held across
  // I/O. writeMu_ is held across the write of one message, so concurrent
  // sends go out one after another, each whole. Order: writeMu_, then mu_.
  mutable std::mutex mu_;
  std::mutex writeMu_;
  std::shared_ptr<WebSocket> conn_;
  bool closed_ = false;
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Context> dialCtx_;  // the dial in progress, cancelled by Close
  std::shared_ptr<Context> life_;     // cancelled by Close; wakes a reconnection wait

  mutable std::mutex joinMu_;
  std::optional<Json> joinData_;
};

std::shared_ptr<Client> NewClient(std::string serverURL, std::string roomID);

// ReconnectWait is the wait before reconnection attempt n (from 1) of one
// run: base, 2, 4, 8, 16 and then 32 times base for every later attempt.
std::chrono::steady_clock::duration ReconnectWait(std::chrono::steady_clock::duration base,
                                                  int attempt);

}  // namespace vantrel::signaling
