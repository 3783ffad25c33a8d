// WebSocket transport on Boost.Beast. Every connection runs its own
// io_context on a thread of its own; Read, Write and Close post their work to
// it and wait, so the stream is only ever touched from that one thread (Beast
// streams are not thread-safe) while one read and one write may be in flight
// together, as Beast allows. The dial is a coroutine on the same thread,
// raced against the handshake deadline and the caller's context.
#include "signaling/websocket.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "common/strings.h"

namespace vantrel::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Completion token that makes each awaited operation return its error_code in a tuple instead of
// throwing, so every step of Handshake checks the error and the abort flags itself.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Lowercases byte by byte. The cast to unsigned char keeps bytes above 0x7F from reaching tolower
// as negative values, which tolower does not accept.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The upper-case name is tried first. A variable that is set but empty counts as unset, so an
// empty HTTP_PROXY falls through to http_proxy.
std::string Getenv(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

// Splits "host:port", "[v6]:port", "host" or "[v6]" into its parts.
void SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  // For "[::1]:8080" the host is "::1" and the port "8080", and "[::1]" gives an empty port. An
  // unclosed "[::1" becomes the host as it stands, and text after "]" that does not start with ":"
  // is ignored.
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) {
      host = hp;
      return;
    }
    host = hp.substr(1, close - 1);
    if (close + 1 < hp.size() && hp[close + 1] == ':') port = hp.substr(close + 2);
    return;
  }
  // A colon splits only when it is the sole colon. So "example.org:443" gives host "example.org"
  // and port "443", while a bare "fe80::1" stays whole as the host with no port.
  auto colon = hp.rfind(':');
  if (colon != std::string_view::npos && hp.find(':') == colon) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  } else {
    host = hp;
  }
}

// Digits only, so "+80" or " 80" are refused before ParseInt is called. The range check then
// rejects "0" and anything from "65536" up.
bool ValidPort(std::string_view port) {
  int64_t n = 0;
  return !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos &&
         ParseInt(port, n) && n > 0 && n < 65536;
}

// Only literal IPv4 or IPv6 addresses succeed. A host name makes make_address fail and gives
// nullopt, without any DNS lookup.
std::optional<asio::ip::address> AsIP(std::string_view host) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return addr;
}

bool IsLoopback(std::string_view host) {
  std::string h = Lower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto ip = AsIP(h);
  return ip && ip->is_loopback();
}

// Matches case-insensitively and returns on the first matching entry. An empty or unmatched list
// gives false.
bool NoProxyMatches(std::string_view list, std::string_view rawHost, std::string_view port) {
  // Trailing dots are stripped from the host below, so "example.org." matches an entry
  // "example.org".
  std::string host = Lower(rawHost);
  while (!host.empty() && host.back() == '.') host.pop_back();
  auto hostIP = AsIP(host);
  size_t pos = 0;
  // The test uses <= so that a last entry without a trailing comma is still read. pos then steps
  // past each comma, and empty entries such as ",," are skipped.
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = Lower(TrimSpace(list.substr(pos, end - pos)));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {  // CIDR
      if (!hostIP) continue;
      beast::error_code ec;
      if (hostIP->is_v4()) {
        auto net = asio::ip::make_network_v4(entry, ec);
        if (!ec && asio::ip::make_network_v4(hostIP->to_v4(), net.prefix_length()).canonical() ==
                       net.canonical())
          return true;
      } else {
        auto net = asio::ip::make_network_v6(entry, ec);
        if (!ec && asio::ip::make_network_v6(hostIP->to_v6(), net.prefix_length()).canonical() ==
                       net.canonical())
          return true;
      }
      // An entry with a slash never reaches name matching, even when it failed to parse.
      continue;
    }
    std::string eHost, ePort;
    if (AsIP(entry)) {
      eHost = entry;  // a bare IPv6 address carries colons but no port
    } else {
      // An entry with a port limits the match to that port. "proxy.local:8080" matches host
      // proxy.local on port 8080 only.
      SplitHostPort(entry, eHost, ePort);
    }
    if (!ePort.empty() && ePort != port) continue;
    while (!eHost.empty() && eHost.back() == '.') eHost.pop_back();
    // "*.example.org" becomes ".example.org", which then matches subdomains only, not example.org
    // itself.
    if (eHost.starts_with("*.")) eHost.erase(0, 1);
    // IP entries match only an equal IP host and never fall back to suffix matching.
    if (auto eIP = AsIP(eHost)) {
      if (hostIP && *hostIP == *eIP) return true;
      continue;
    }
    // A leading-dot entry matches any host ending with it. A plain name matches the host itself or
    // a subdomain, so "example.org" matches "a.example.org" but not "badexample.org".
    if (eHost.starts_with('.')) {
      if (host.ends_with(eHost)) return true;
    } else if (host == eHost || host.ends_with("." + eHost)) {
      return true;
    }
  }
  return false;
}

// A '%' that is not followed by two hex digits is copied as it stands, so "%4" stays "%4" while
// "%40" becomes "@".
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct ProxyTarget {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." or empty
};

Result<ProxyTarget> ParseProxyURL(std::string_view url) {
  std::string_view rest = url;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    std::string scheme = Lower(rest.substr(0, p));
    if (scheme != "http") return Fail("unsupported proxy scheme " + Quote(scheme));
    rest.remove_prefix(p + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyTarget t;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    std::string user = PercentDecode(userinfo.substr(0, colon));
    std::string pass =
        colon == std::string_view::npos ? "" : PercentDecode(userinfo.substr(colon + 1));
    t.authorization = "Basic " + Base64Encode(user + ":" + pass);
  }
  SplitHostPort(rest, t.host, t.port);
  if (t.port.empty()) t.port = "80";
  // The URL may carry a password: name only the parts that are not secret.
  if (t.host.empty() || !ValidPort(t.port))
    return Fail("invalid proxy address " + Quote(t.host) + " port " + Quote(t.port));
  return t;
}

// Whole seconds print as seconds and anything else in milliseconds: 10000 ms gives "10s" and 1500
// ms gives "1500ms". Parts below a millisecond are truncated.
std::string FormatDuration(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Exactly one of plain_ or tls_ is set, chosen at construction. WithWs and Tcp dispatch to
// whichever is set, so the read, write, close and dial code is written once for both stream types.
class Conn final : public WebSocket {
 private:
  template <class F>
  decltype(auto) WithWs(F&& f) {
    if (plain_) return f(*plain_);
    return f(*tls_);
  }

  beast::tcp_stream& Tcp() {
    if (plain_) return beast::get_lowest_layer(*plain_);
    return beast::get_lowest_layer(*tls_);
  }

 public:
  // ioc_ is declared before the work guard, the resolver, the timer and the streams, so all of
  // them are built on a context that already exists. The work guard keeps run() from returning
  // while nothing is pending, so later posts from Read, Write, Close and RunDial still execute.
  Conn(const DialOptions& options, bool secure)
      : options_(options),
        work_(asio::make_work_guard(ioc_)),
        ssl_ctx_(ssl::context::tls_client),
        resolver_(ioc_),
        deadline_(ioc_) {
    if (secure) {
      tls_ = std::make_unique<TlsWs>(ioc_, ssl_ctx_);
    } else {
      plain_ = std::make_unique<PlainWs>(ioc_);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Dropping the guard and stopping the context ends run(), so the thread is joined before the
  // members it uses are destroyed.
  ~Conn() override {
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The caller blocks until the handler runs on the io thread. The promise lives on this stack
  // frame, which stays valid because result.get() waits for set_value.
  Result<std::string> Read() override {
    std::promise<Result<std::string>> done;
    auto result = done.get_future();
    asio::post(ioc_, [this, &done] {
      WithWs([&](auto& ws) {
        ws.async_read(read_buf_, [this, &done](beast::error_code ec, std::size_t) {
          if (ec) {
            done.set_value(Fail(ErrorText(ec)));
            return;
          }
          // The message is copied out and the buffer emptied, so each Read starts from an empty
          // buffer.
          std::string msg = beast::buffers_to_string(read_buf_.data());
          read_buf_.consume(read_buf_.size());
          done.set_value(std::move(msg));
        });
      });
    });
    return result.get();
  }

  // text is a view captured by value. The caller's bytes stay valid because Write does not return
  // until the completion handler has run. ws.text(true) sends each message as a text frame.
  Status Write(std::string_view text) override {
    std::promise<Status> done;
    auto result = done.get_future();
    asio::post(ioc_, [this, &done, text] {
      WithWs([&](auto& ws) {
        ws.text(true);
        ws.async_write(asio::buffer(text.data(), text.size()),
                       [this, &done](beast::error_code ec, std::size_t) {
                         if (ec) {
                           done.set_value(Fail(ErrorText(ec)));
                         } else {
                           done.set_value(Status{});
                         }
                       });
      });
    });
    return result.get();
  }

  // The close runs on the io thread, like every other access to the stream. Closing the socket
  // makes any pending read or write complete with an error, and closed_ makes ErrorText report
  // that case with a fixed text.
  Status Close() override {
    std::promise<Status> done;
    auto result = done.get_future();
    asio::post(ioc_, [this, &done] {
      closed_ = true;
      beast::error_code ec;
      Tcp().socket().close(ec);
      done.set_value(ec ? Status(Fail(ec.message())) : Status{});
    });
    return result.get();
  }

  // Dial runs the whole opening handshake on the connection's thread.
  Status RunDial(const WsURL& u, const std::string& proxyURL, const std::shared_ptr<Context>& ctx);

 private:
  std::string ErrorText(const beast::error_code& ec) const {
    if (closed_) return "use of closed network connection";
    return ec.message();
  }

  // Abort ends the dial in progress: the resolver and the socket are
  // cancelled and every later step sees aborted_. Runs on the io thread.
  void Abort() {
    // Once the WebSocket handshake has succeeded, Abort does nothing, so a late timeout or cancel
    // cannot close an established connection.
    if (handshake_done_) return;
    aborted_ = true;
    resolver_.cancel();
    beast::error_code ec;
    Tcp().socket().close(ec);
  }

  asio::awaitable<Status> Handshake(WsURL u, std::string proxyURL);

  DialOptions options_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ssl::context ssl_ctx_;
  std::unique_ptr<PlainWs> plain_;
  std::unique_ptr<TlsWs> tls_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  beast::flat_buffer read_buf_;
  // Touched on the io thread only.
  bool aborted_ = false;
  bool timed_out_ = false;
  bool handshake_done_ = false;
  bool closed_ = false;
  std::thread thread_;
};

// Each step tests aborted_ after its await as well as its error code. An Abort may land just as a
// step completes successfully, and this check still stops the dial.
asio::awaitable<Status> Conn::Handshake(WsURL u, std::string proxyURL) {
  // The cause has priority in this order: a timeout, then a cancel, then the step's own error
  // text.
  auto stepError = [&](const char* what, const beast::error_code& ec) -> Status {
    if (timed_out_)
      return Fail("handshake did not complete within " + FormatDuration(options_.handshakeTimeout));
    if (aborted_) return Fail("dial cancelled");
    return Fail(Sprintf("%s: %s", what, ec.message().c_str()));
  };
  auto& tcp_stream = Tcp();

  // With a proxy, TCP goes to the proxy. u.host and u.port still name the CONNECT target, the TLS
  // name and the Host header.
  std::string dialHost = u.host, dialPort = u.port;
  std::optional<ProxyTarget> proxy;
  if (!proxyURL.empty()) {
    auto p = ParseProxyURL(proxyURL);
    if (!p) co_return Fail(p.error());
    proxy = *p;
    dialHost = proxy->host;
    dialPort = proxy->port;
  }
  // Catches a cancel or timeout that arrived before the coroutine first ran.
  if (aborted_) co_return stepError("dial", {});

  auto [rec, endpoints] = co_await resolver_.async_resolve(dialHost, dialPort, kNoThrow);
  if (rec || aborted_) co_return stepError(("lookup " + dialHost).c_str(), rec);

  auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kNoThrow);
  if (cec || aborted_) co_return stepError(("dial tcp " + dialHost + ":" + dialPort).c_str(), cec);
  // Disables Nagle's algorithm so that small signaling messages go out at once. This set_option
  // throws on failure, which RunDial's completion handler turns into a failed Status.
  tcp_stream.socket().set_option(tcp::no_delay(true));

  // IPv6 hosts are bracketed, so host "::1" with port "8443" gives "[::1]:8443".
  std::string authority = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  std::string hostPort = authority + ":" + u.port;

  if (proxy) {
    // The request target is the authority form host:port, and 11 selects HTTP/1.1.
    http::request<http::empty_body> req{http::verb::connect, hostPort, 11};
    req.set(http::field::host, hostPort);
    if (!proxy->authorization.empty())
      req.set(http::field::proxy_authorization, proxy->authorization);
    auto [wec, wn] = co_await http::async_write(tcp_stream, req, kNoThrow);
    if (wec || aborted_) co_return stepError("proxy CONNECT", wec);
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT response has no body; the tunnel follows
    auto [hec, hn] = co_await http::async_read_header(tcp_stream, buf, parser, kNoThrow);
    if (hec || aborted_) co_return stepError("proxy CONNECT", hec);
    const auto& res = parser.get();
    // Any status other than 200 ends the dial and reports the proxy's status code and reason.
    if (res.result() != http::status::ok)
      co_return Fail(
          Sprintf("proxy CONNECT: %u %s", res.result_int(), std::string(res.reason()).c_str()));
    // buf is local and later steps read the socket directly. Any bytes already buffered past the
    // header would therefore be lost to the tunnel.
    if (buf.size() != 0) co_return Fail("proxy CONNECT: unexpected data after the response");
  }

  if (tls_) {
    beast::error_code ec;
    ssl_ctx_.set_default_verify_paths(ec);
    // Extra roots are added to the same context on top of the system store. Malformed PEM ends the
    // dial.
    if (!options_.extraRootCertsPEM.empty()) {
      ssl_ctx_.add_certificate_authority(
          asio::buffer(options_.extraRootCertsPEM.data(), options_.extraRootCertsPEM.size()), ec);
      if (ec) co_return Fail("invalid extra root certificates: " + ec.message());
    }
    auto& tls = tls_->next_layer();
    tls.set_verify_mode(ssl::verify_peer);
    // The peer certificate is checked against u.host, whether that is a name or an IP literal.
    tls.set_verify_callback(ssl::host_name_verification(u.host));
    // SNI is sent only for host names, since TLS does not allow IP literals as server names.
    if (!AsIP(u.host) && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))
      co_return Fail("TLS: cannot set server name");
    auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kNoThrow);
    if (tec || aborted_) co_return stepError("TLS handshake", tec);
  }

  // The Host header omits the default port: wss on 443 sends "example.org", while ws on 8080 sends
  // "example.org:8080".
  std::string hostHeader = (u.port == (tls_ ? "443" : "80")) ? authority : hostPort;
  auto [hsec] = co_await WithWs([&](auto& ws) {
    // Set before the handshake, so the limit applies to every later Read on this stream.
    ws.read_message_max(options_.maxMessageBytes);
    return ws.async_handshake(hostHeader, u.target, kNoThrow);
  });
  if (hsec || aborted_) co_return stepError("websocket handshake", hsec);
  // handshake_done_ is set before the timer is cancelled. A timer handler that is already queued
  // then sees it and returns without aborting.
  handshake_done_ = true;
  deadline_.cancel();
  co_return Status{};
}

// The deadline and the coroutine are both posted to ioc_ and run on the io thread in that order.
// Whichever ends first, the handshake, the timer or a cancel, decides the result.
Status Conn::RunDial(const WsURL& u, const std::string& proxyURL,
                     const std::shared_ptr<Context>& ctx) {
  std::promise<Status> done;
  auto result = done.get_future();
  asio::post(ioc_, [this] {
    deadline_.expires_after(options_.handshakeTimeout);
    deadline_.async_wait([this](beast::error_code ec) {
      if (ec || handshake_done_) return;
      timed_out_ = true;
      Abort();
    });
  });
  // An exception escaping the coroutine becomes a failed Status, so the caller waiting on
  // result.get() is always released.
  asio::co_spawn(ioc_, Handshake(u, proxyURL), [&done](std::exception_ptr e, Status s) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        s = Fail(ex.what());
      } catch (...) {
        s = Fail("unknown failure");
      }
    }
    done.set_value(std::move(s));
  });

  // Cancellation may race with the end of the dial; the hook holds the
  // connection only while the dial is pending, under its own lock.
  struct Hook {
    std::mutex mu;
    Conn* conn;
  };
  // The hook is shared with the cancel callback and outlives this frame. Once conn is cleared
  // under the lock, a late cancel finds nullptr and posts nothing for this Conn.
  auto hook = std::make_shared<Hook>();
  hook->conn = this;
  uint64_t id = 0;
  if (ctx) {
    id = ctx->OnCancel([hook] {
      std::lock_guard lock(hook->mu);
      if (Conn* c = hook->conn) asio::post(c->ioc_, [c] { c->Abort(); });
    });
  }
  Status s = result.get();
  if (ctx) ctx->RemoveOnCancel(id);
  {
    std::lock_guard lock(hook->mu);
    hook->conn = nullptr;
  }
  return s;
}

}  // namespace

// The environment is read again on each call, so later changes to it are seen.
ProxySettings ProxySettingsFromEnvironment() {
  return ProxySettings{Getenv("HTTP_PROXY", "http_proxy"), Getenv("HTTPS_PROXY", "https_proxy"),
                       Getenv("NO_PROXY", "no_proxy")};
}

// A wss target uses httpsProxy and a ws target httpProxy. The port passes through to no_proxy
// entries that name one.
std::string ProxyFor(const ProxySettings& proxy, bool secure, std::string_view host,
                     std::string_view port) {
  const std::string& url = secure ? proxy.httpsProxy : proxy.httpProxy;
  if (url.empty() || IsLoopback(host)) return "";
  if (NoProxyMatches(proxy.noProxy, host, port)) return "";
  return url;
}

Result<WsURL> ParseWsURL(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return Fail("invalid URL " + Quote(url) + ": missing scheme");
  std::string scheme = Lower(url.substr(0, p));
  WsURL u;
  if (scheme == "wss") {
    u.secure = true;
  } else if (scheme != "ws") {
    return Fail("unsupported URL scheme " + Quote(scheme));
  }
  std::string_view rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find('#'));
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  if (authority.find('@') != std::string_view::npos)
    return Fail("invalid URL " + Quote(url) + ": user information is not supported");
  SplitHostPort(authority, u.host, u.port);
  if (u.host.empty()) return Fail("invalid URL " + Quote(url) + ": missing host");
  if (u.port.empty()) u.port = u.secure ? "443" : "80";
  if (!ValidPort(u.port)) return Fail("invalid URL " + Quote(url) + ": bad port");
  u.target = std::string(target);
  if (u.target.empty() || u.target.front() == '?') u.target.insert(0, "/");
  return u;
}

// The proxy is chosen from the parsed URL before connecting. On failure the Conn is released here,
// and its destructor stops and joins the io thread.
Result<std::shared_ptr<WebSocket>> Dial(const std::string& url, const std::shared_ptr<Context>& ctx,
                                        const DialOptions& options) {
  auto u = ParseWsURL(url);
  if (!u) return Fail(u.error());
  std::string proxyURL = ProxyFor(options.proxy, u->secure, u->host, u->port);
  auto conn = std::make_shared<Conn>(options, u->secure);
  if (auto s = conn->RunDial(*u, proxyURL, ctx); !s) return Fail(s.error());
  return conn;
}

}  // namespace vantrel::signaling
