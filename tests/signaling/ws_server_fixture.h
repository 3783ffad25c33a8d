// Test endpoints on 127.0.0.1 for the signaling client: a Beast WebSocket
// server (plain or TLS) that records what it receives and lets the test push
// frames, ping or drop the connection; an HTTP CONNECT proxy; and a
// self-signed certificate made with OpenSSL for the TLS cases.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

using namespace std::chrono_literals;

struct SelfSignedCert {
  std::string certPEM;
  std::string keyPEM;
};
// A certificate for CN 127.0.0.1 naming IP 127.0.0.1 and DNS signal.test.
SelfSignedCert MakeSelfSignedCert();

// Threads: every method may be called from the test thread while the server
// runs on its own thread.
class TestWsServer {
 public:
  enum class Mode {
    kAccept,           // complete the WebSocket handshake
    kRejectHandshake,  // answer the upgrade with 503
    kStall,            // accept TCP, then never say anything
  };
  // A server with a certificate speaks wss.
  explicit TestWsServer(std::optional<SelfSignedCert> tls = std::nullopt);
  ~TestWsServer();

  uint16_t Port() const;
  std::string URL(const std::string& path = "/ws") const;

  void SetMode(Mode mode);

  // Next text or binary message received from a client, in arrival order.
  std::optional<std::string> NextMessage(std::chrono::milliseconds timeout = 10s);
  // True when nothing more arrives within the quiet period.
  bool NoMessageWithin(std::chrono::milliseconds quiet);

  // Acts on the most recent established connection; false when there is none.
  bool SendText(const std::string& text);
  bool SendBinary(const std::string& data);
  bool SendPing(const std::string& payload);
  bool DropConnection();

  // Pong payloads received so far.
  std::vector<std::string> Pongs() const;
  bool WaitPong(std::chrono::milliseconds timeout = 10s);

  // TCP accepts and completed WebSocket handshakes so far, with their times.
  int Accepts() const;
  std::vector<std::chrono::steady_clock::time_point> AcceptTimes() const;
  bool WaitAccepts(int n, std::chrono::milliseconds timeout = 10s);
  int Handshakes() const;
  bool WaitHandshakes(int n, std::chrono::milliseconds timeout = 10s);
  // Connections closed by the peer or dropped so far.
  bool WaitClosed(int n, std::chrono::milliseconds timeout = 10s);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// An HTTP CONNECT proxy. It resolves the names it is asked for itself, with
// one extra rule: any name ending in ".test" means 127.0.0.1, so a test can
// prove that the client sent the name to the proxy instead of resolving it.
class ConnectProxy {
 public:
  // With credentials set, a request without the matching Basic
  // Proxy-Authorization gets 407.
  explicit ConnectProxy(std::string user = "", std::string password = "");
  ~ConnectProxy();

  uint16_t Port() const;
  std::string URL() const;  // http://127.0.0.1:port
  // Targets ("host:port") of the CONNECT requests seen so far.
  std::vector<std::string> Targets() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::testing
