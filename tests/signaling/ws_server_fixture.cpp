// The signaling test endpoints: one io_context thread per endpoint, sessions
// as coroutines, and the test thread acting through posted work that it
// waits for, so the Beast streams are only touched from their own thread.
#include "signaling/ws_server_fixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/base64.h"

namespace vantrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// as_tuple makes each co_await return its error code inside a tuple instead of throwing, so
// detached coroutines check codes and never throw out of the io thread.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// BIO_get_mem_data points data at the buffer the BIO owns and returns its length, so the text must
// be copied before BIO_free.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Runs fn on the io thread and waits for the value it reports.
template <class T>
T RunOn(asio::io_context& ioc, std::function<void(std::promise<T>&)> fn) {
  // Capturing p and fn by reference works only because f.get() blocks this frame until the value
  // is set. fn must set the promise exactly once, directly or from a completion handler, and the
  // io thread must be a different thread, or the caller waits forever.
  std::promise<T> p;
  auto f = p.get_future();
  asio::post(ioc, [&] { fn(p); });
  return f.get();
}

}  // namespace

// Builds an EC P-256 key and an X.509 certificate whose subject is also its issuer, adds the
// subject-alternative-name extension, signs it with SHA-256 and returns both as PEM text.
SelfSignedCert MakeSelfSignedCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!key || !x) throw std::runtime_error("openssl: cannot create key or certificate");
  // The version field counts from zero, so 2 means X.509 v3, which the extension below requires.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity starts an hour in the past, so a slightly late clock still accepts the certificate,
  // and ends a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is both issuer and subject in the extension context, because it signs itself.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:signal.test");
  X509_add_ext(x, san, -1);
  // X509_add_ext stores its own copy, so the built extension is freed here.
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());

  SelfSignedCert out;
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  out.certPEM = BioText(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  // The null cipher arguments write the private key unencrypted, so the TLS context can load it
  // without a password.
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPEM = BioText(kb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// ---------------------------------------------------------------------------

struct TestWsServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  std::thread thread;

  // mu guards mode, messages, pongs, accepts, handshakes and closed, and each change notifies cv
  // so that every waiting predicate is checked again.
  mutable std::mutex mu;
  std::condition_variable cv;
  Mode mode = Mode::kAccept;
  std::deque<std::string> messages;
  std::vector<std::string> pongs;
  std::vector<std::chrono::steady_clock::time_point> accepts;
  int handshakes = 0;
  int closed = 0;

  // The latest established connection; io thread only.
  struct Current {
    uint64_t id = 0;
    // The shared string is held by the write handler, so the buffer outlives the asynchronous
    // write; the promise is set when the write completes.
    std::function<void(std::shared_ptr<std::string>, bool, std::promise<bool>&)> send;
    std::function<void(std::string, std::promise<bool>&)> ping;
    std::function<void()> drop;
  } current;
  // Ids grow with each handshake, so a session that ends clears `current` only if no newer
  // connection has replaced it.
  uint64_t nextId = 0;
  // Holding kStall sockets here keeps them open after their coroutine returns; they stay open
  // until the Impl is destroyed.
  std::vector<std::shared_ptr<tcp::socket>> stalled;

  void Bump(int& counter) {
    std::lock_guard lock(mu);
    ++counter;
    cv.notify_all();
  }

  template <class Ws>
  asio::awaitable<void> RunWs(std::shared_ptr<Ws> ws) {
    // Only pongs are recorded; other control frames pass through without being stored.
    ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(mu);
      pongs.emplace_back(payload);
      cv.notify_all();
    });
    // A failed upgrade counts as closed but not as a handshake.
    auto [aec] = co_await ws->async_accept(kNoThrow);
    if (aec) {
      Bump(closed);
      co_return;
    }
    Bump(handshakes);
    uint64_t id = ++nextId;
    // `current` holds only weak pointers, so it never keeps a finished stream alive; once the
    // session ends, its callbacks report false.
    std::weak_ptr<Ws> weak = ws;
    current.id = id;
    current.send = [weak](std::shared_ptr<std::string> text, bool binary, std::promise<bool>& p) {
      auto w = weak.lock();
      if (!w) return p.set_value(false);
      w->binary(binary);
      // The handler captures w and text so that the stream and the buffer live until completion; p
      // is a reference into the waiting RunOn frame.
      w->async_write(asio::buffer(*text),
                     [w, text, &p](beast::error_code ec, std::size_t) { p.set_value(!ec); });
    };
    current.ping = [weak](std::string payload, std::promise<bool>& p) {
      auto w = weak.lock();
      if (!w) return p.set_value(false);
      w->async_ping(websocket::ping_data(payload.c_str()),
                    [w, &p](beast::error_code ec) { p.set_value(!ec); });
    };
    // Closing the raw TCP socket sends no close frame, so the client sees an abrupt loss; the read
    // loop below then fails and the session counts as closed.
    current.drop = [weak] {
      if (auto w = weak.lock()) {
        beast::error_code ec;
        beast::get_lowest_layer(*w).socket().close(ec);
      }
    };
    for (;;) {
      // Each message gets a fresh buffer, and text and binary frames are both queued as raw bytes.
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws->async_read(buf, kNoThrow);
      if (ec) break;
      std::lock_guard lock(mu);
      messages.push_back(beast::buffers_to_string(buf.data()));
      cv.notify_all();
    }
    if (current.id == id) current = Current{};
    beast::error_code ec;
    beast::get_lowest_layer(*ws).socket().close(ec);
    Bump(closed);
  }

  // Answers the upgrade request with 503 "busy" (version 11 means HTTP/1.1); if the request cannot
  // be read, nothing is sent, and in both cases the socket is shut down and counted as closed.
  asio::awaitable<void> Reject(tcp::socket sock) {
    beast::tcp_stream s(std::move(sock));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(s, buf, req, kNoThrow);
    if (!rec) {
      http::response<http::string_body> res{http::status::service_unavailable, 11};
      res.body() = "busy";
      res.prepare_payload();
      co_await http::async_write(s, res, kNoThrow);
    }
    beast::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    Bump(closed);
  }

  asio::awaitable<void> Session(tcp::socket sock, Mode m) {
    // The mode was copied at accept time, so SetMode affects only connections accepted later.
    if (m == Mode::kStall) {
      stalled.push_back(std::make_shared<tcp::socket>(std::move(sock)));
      co_return;
    }
    if (m == Mode::kRejectHandshake) {
      co_await Reject(std::move(sock));
      co_return;
    }
    if (tls) {
      using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      auto ws = std::make_shared<TlsWs>(std::move(sock), *tls);
      // The TLS handshake must finish before the WebSocket upgrade can be read; a failure counts
      // as closed.
      auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, kNoThrow);
      if (hec) {
        Bump(closed);
        co_return;
      }
      co_await RunWs(ws);
    } else {
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(sock));
      co_await RunWs(ws);
    }
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      // An accept error ends the loop, so no further connections are taken.
      auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      Mode m;
      {
        // The accept time and the mode snapshot are taken under the lock, so WaitAccepts sees the
        // accept as soon as it is recorded.
        std::lock_guard lock(mu);
        accepts.push_back(std::chrono::steady_clock::now());
        m = mode;
        cv.notify_all();
      }
      // Sessions run detached, so the loop can accept the next connection while earlier ones are
      // still running.
      asio::co_spawn(ioc, Session(std::move(sock), m), asio::detached);
    }
  }

  template <class Pred>
  bool Wait(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
};

TestWsServer::TestWsServer(std::optional<SelfSignedCert> cert) : impl_(std::make_shared<Impl>()) {
  if (cert) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(cert->certPEM));
    impl_->tls->use_private_key(asio::buffer(cert->keyPEM), ssl::context::pem);
  }
  // Port 0 lets the OS pick a free port, which Port() later reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // The accept loop is queued before the thread starts, so run() has work and does not return at
  // once.
  asio::co_spawn(impl_->ioc, impl_->AcceptLoop(), asio::detached);
  // The thread gets a raw pointer; this is sound because the destructor joins the thread while
  // impl_ still holds the Impl.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

TestWsServer::~TestWsServer() {
  // stop() abandons pending coroutines without closing connections cleanly, and join must finish
  // before the members are destroyed.
  impl_->ioc.stop();
  impl_->thread.join();
}

uint16_t TestWsServer::Port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string TestWsServer::URL(const std::string& path) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(Port()) + path;
}

void TestWsServer::SetMode(Mode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
}

std::optional<std::string> TestWsServer::NextMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->messages.empty(); }))
    return std::nullopt;
  std::string m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return m;
}

// Any message already queued makes this return false at once, so a test must drain earlier
// messages first.
bool TestWsServer::NoMessageWithin(std::chrono::milliseconds quiet) {
  std::unique_lock lock(impl_->mu);
  return !impl_->cv.wait_for(lock, quiet, [&] { return !impl_->messages.empty(); });
}

bool TestWsServer::SendText(const std::string& text) {
  auto t = std::make_shared<std::string>(text);
  // `current` may only be touched on the io thread, so the call is posted there and waited for; it
  // returns false when no connection is established.
  return RunOn<bool>(impl_->ioc, [&](std::promise<bool>& p) {
    if (!impl_->current.send) return p.set_value(false);
    impl_->current.send(t, false, p);
  });
}

bool TestWsServer::SendBinary(const std::string& data) {
  auto t = std::make_shared<std::string>(data);
  return RunOn<bool>(impl_->ioc, [&](std::promise<bool>& p) {
    if (!impl_->current.send) return p.set_value(false);
    impl_->current.send(t, true, p);
  });
}

bool TestWsServer::SendPing(const std::string& payload) {
  return RunOn<bool>(impl_->ioc, [&](std::promise<bool>& p) {
    if (!impl_->current.ping) return p.set_value(false);
    impl_->current.ping(payload, p);
  });
}

// True means the socket was closed on the io thread, not that the session has ended yet;
// WaitClosed waits for that.
bool TestWsServer::DropConnection() {
  return RunOn<bool>(impl_->ioc, [&](std::promise<bool>& p) {
    if (!impl_->current.drop) return p.set_value(false);
    impl_->current.drop();
    p.set_value(true);
  });
}

std::vector<std::string> TestWsServer::Pongs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pongs;
}

bool TestWsServer::WaitPong(std::chrono::milliseconds timeout) {
  return impl_->Wait(timeout, [&] { return !impl_->pongs.empty(); });
}

int TestWsServer::Accepts() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->accepts.size());
}

std::vector<std::chrono::steady_clock::time_point> TestWsServer::AcceptTimes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepts;
}

bool TestWsServer::WaitAccepts(int n, std::chrono::milliseconds timeout) {
  return impl_->Wait(timeout, [&] { return static_cast<int>(impl_->accepts.size()) >= n; });
}

int TestWsServer::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

bool TestWsServer::WaitHandshakes(int n, std::chrono::milliseconds timeout) {
  return impl_->Wait(timeout, [&] { return impl_->handshakes >= n; });
}

bool TestWsServer::WaitClosed(int n, std::chrono::milliseconds timeout) {
  return impl_->Wait(timeout, [&] { return impl_->closed >= n; });
}

// ---------------------------------------------------------------------------

struct ConnectProxy::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::string expectedAuth;  // "Basic ..." or empty for no check
  mutable std::mutex mu;
  std::vector<std::string> targets;

  // Copies one direction in chunks of up to 16 KiB; an error on either side closes both sockets,
  // which also ends the pump running the other way.
  static asio::awaitable<void> Pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [rec, n] = co_await from->async_read_some(asio::buffer(buf), kNoThrow);
      if (rec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kNoThrow);
      if (wec) break;
    }
    beast::error_code ec;
    from->close(ec);
    to->close(ec);
  }

  // Only the request header is parsed. The target is recorded before any check, so requests that
  // are refused still appear in Targets.
  asio::awaitable<void> Session(tcp::socket sock) {
    auto client = std::make_shared<tcp::socket>(std::move(sock));
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    auto [rec, rn] = co_await http::async_read_header(*client, buf, parser, kNoThrow);
    if (rec) co_return;
    const auto& req = parser.get();
    std::string target(req.target());
    {
      std::lock_guard lock(mu);
      targets.push_back(target);
    }
    auto reply = [&](std::string text) -> asio::awaitable<void> {
      co_await asio::async_write(*client, asio::buffer(text), kNoThrow);
    };
    if (req.method() != http::verb::connect) {
      co_await reply("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    // The header must equal the expected "Basic ..." text exactly.
    if (!expectedAuth.empty() && req[http::field::proxy_authorization] != expectedAuth) {
      co_await reply(
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
          "realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    std::string port = colon == std::string::npos ? "443" : target.substr(colon + 1);
    if (host.ends_with(".test")) host = "127.0.0.1";
    tcp::resolver resolver(ioc);
    auto [dec, eps] = co_await resolver.async_resolve(host, port, kNoThrow);
    auto upstream = std::make_shared<tcp::socket>(ioc);
    // A resolve error is carried into cec, so one check below answers 502 for both a resolve
    // failure and a connect failure.
    beast::error_code cec = dec;
    if (!dec) std::tie(cec, std::ignore) = co_await asio::async_connect(*upstream, eps, kNoThrow);
    if (cec) {
      co_await reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    co_await reply("HTTP/1.1 200 Connection established\r\n\r\n");
    // Bytes the parser read past the header, such as an early TLS hello, are forwarded first, or
    // they would be lost.
    if (buf.size() > 0) co_await asio::async_write(*upstream, buf.data(), kNoThrow);
    // Both pumps hold the two sockets through shared_ptr, so the sockets live until both
    // directions stop.
    asio::co_spawn(ioc, Pump(client, upstream), asio::detached);
    asio::co_spawn(ioc, Pump(upstream, client), asio::detached);
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(ioc, Session(std::move(sock)), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy(std::string user, std::string password)
    : impl_(std::make_shared<Impl>()) {
  // An empty user leaves expectedAuth empty, which turns the authentication check off.
  if (!user.empty()) impl_->expectedAuth = "Basic " + Base64Encode(user + ":" + password);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->AcceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

ConnectProxy::~ConnectProxy() {
  impl_->ioc.stop();
  impl_->thread.join();
}

uint16_t ConnectProxy::Port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string ConnectProxy::URL() const {
  return "http://127.0.0.1:" + std::to_string(Port());
}

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace vantrel::testing
