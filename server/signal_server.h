// The reference signaling server: rooms of WebSocket clients at the path
// /ws. The agent owns a room and speaks the agent's catalogue (messages.h);
// a phone joins with the room's PIN and speaks the small protocol in
// PROTOCOL.md. The server relays offers, answers and candidates between the
// two, tells the owner when a phone is admitted, answers "get-turn", and
// forwards "end-session" from the phone. Everything is bounded: message size,
// rooms, clients per address, handshake, join and idle time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "server/limits.h"

namespace vantrel::server {

struct ServerLimits {
  std::size_t maxMessageBytes = kMaxMessageBytes;
  std::size_t maxRooms = kMaxRooms;
  int maxClientsPerAddress = kMaxClientsPerAddress;
  int maxClients = kMaxClients;
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
  std::chrono::milliseconds joinTimeout = kJoinTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  int maxWrongPins = kMaxWrongPins;
  std::chrono::milliseconds emptyRoomLinger = kEmptyRoomLinger;
  std::size_t maxOutboxBytes = kMaxOutboxBytes;
};

// TurnProvider returns the `iceServers` list of a "turn-credentials" answer
// for a room: a JSON array of {urls, username, credential}. Without one the
// list is empty and both sides use STUN only. Relay configuration
// (-turn-url, -turn-secret) plugs in here. Runs on the server's thread.
using TurnProvider = std::function<Json(const std::string& roomId)>;

struct ServerOptions {
  std::string listen = "127.0.0.1:8787";  // host:port; port 0 picks a free one
  ServerLimits limits;
  TurnProvider turnServers;
  // Folder whose files are served on GET at every path but /ws (the browser
  // phone); empty serves nothing.
  std::filesystem::path webRoot;
};

// SignalServer runs on one thread of its own.
// Threads: Start, Port and Stop may be called from any thread.
class SignalServer {
 public:
  explicit SignalServer(ServerOptions options);
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  // Start binds the listening socket and starts serving.
  Status Start();
  // The bound port (after Start).
  uint16_t Port() const;
  // Stop closes every connection and ends the server's thread; idempotent.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ParseListen splits "host:port" ("[v6]:port" for IPv6).
Result<std::pair<std::string, uint16_t>> ParseListen(const std::string& listen);

}  // namespace vantrel::server
