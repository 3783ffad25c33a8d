// Shared pieces of the reference-server tests: a server on 127.0.0.1 with an
// ephemeral port, an agent built from the real signaling client that records
// what reaches its callbacks, and raw TCP sockets for the time-out cases.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/phone_client.h"
#include "server/signal_server.h"
#include "signaling/client.h"
#include "support/event_recorder.h"

namespace vantrel::testing {

using namespace std::chrono_literals;

// A running server; limits may be changed before Start.
struct ServerUnderTest {
  explicit ServerUnderTest(server::ServerOptions options = {});
  ~ServerUnderTest();
  std::string URL() const;
  std::unique_ptr<server::PhoneClient> Phone();  // dialed, not joined

  server::ServerOptions options;
  std::unique_ptr<server::SignalServer> server;
};

// The agent side: a signaling client for a room with a PIN, every callback
// recorded as "Slot|argument". The record is shared with the callbacks: Close
// does not wait for a message the read loop is already handing over, so a
// callback may still run after the Agent is gone.
class Agent {
 public:
  Agent(const std::string& url, const std::string& room, const std::string& pin);
  ~Agent();
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 10s) {
    return events_->Next(timeout);
  }
  std::shared_ptr<signaling::Client> client;

 private:
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
};

// RawConnection is a plain TCP socket with a receive time-out, for clients
// that misbehave below the WebSocket layer.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  bool Write(const std::string& data);
  // Reads until the server closes the connection, keeping what arrived in
  // received when given; false when it is still open at the deadline.
  bool ClosedByPeerWithin(std::chrono::milliseconds deadline, std::string* received = nullptr);
  // Sends a WebSocket upgrade for /ws and reads the 101 answer.
  bool Upgrade();

 private:
  int fd_ = -1;
};

}  // namespace vantrel::testing
