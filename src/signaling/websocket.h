// The WebSocket transport of the signaling client: dialing ws:// and wss://
// URLs (TLS with SNI and certificate verification, HTTP CONNECT through the
// environment's proxy, one time limit on the whole handshake) and a
// connection that reads whole messages and writes text messages.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace vantrel::signaling {

// Proxy settings as the environment gives them (http_proxy, https_proxy,
// no_proxy; the upper-case names win, as in most HTTP clients).
struct ProxySettings {
  std::string httpProxy;   // used for ws:// targets
  std::string httpsProxy;  // used for wss:// targets
  std::string noProxy;     // comma-separated hosts, domains, IPs or CIDRs; "*" for all
};
ProxySettings ProxySettingsFromEnvironment();

// ProxyFor returns the proxy URL to tunnel through for a target, or an empty
// text for a direct connection. Loopback targets (localhost, 127.0.0.0/8,
// ::1) never go through a proxy: a local server is reached directly.
std::string ProxyFor(const ProxySettings& proxy, bool secure, std::string_view host,
                     std::string_view port);

struct DialOptions {
  std::chrono::steady_clock::duration handshakeTimeout;
  ProxySettings proxy;
  // PEM certificates trusted for wss:// beside the system store (empty: the
  // system store only).
  std::string extraRootCertsPEM;
  std::size_t maxMessageBytes = 0;
};

// WebSocket is one established connection.
// Threads: one reader at a time, one writer at a time (the two may overlap),
// Close from any thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Read returns the next whole message, text or binary; pings are answered
  // while a read is pending.
  virtual Result<std::string> Read() = 0;
  // Write sends one text message.
  virtual Status Write(std::string_view text) = 0;
  // Close drops the TCP connection at once, without a closing handshake;
  // a pending Read or Write then fails.
  virtual Status Close() = 0;
};

// Dial opens a connection to url. Cancelling ctx aborts the dial.
Result<std::shared_ptr<WebSocket>> Dial(const std::string& url, const std::shared_ptr<Context>& ctx,
                                        const DialOptions& options);

// Parts of a ws:// or wss:// URL.
struct WsURL {
  bool secure = false;
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string target;  // path and query, at least "/"
};
Result<WsURL> ParseWsURL(std::string_view url);

}  // namespace vantrel::signaling
