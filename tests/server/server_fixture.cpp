// Test fixtures of the reference signaling server.
#include "server/server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "signaling/messages.h"

namespace vantrel::testing {

ServerUnderTest::ServerUnderTest(server::ServerOptions o) : options(std::move(o)) {
  options.listen = "127.0.0.1:0";
  server = std::make_unique<server::SignalServer>(options);
  // A failed Start throws, so the test stops at construction with the server's message.
  if (auto s = server->Start(); !s) throw std::runtime_error(s.error().message());
}

ServerUnderTest::~ServerUnderTest() {
  server->Stop();
}

std::string ServerUnderTest::URL() const {
  // Uses the port actually bound, known only after Start.
  return "ws://127.0.0.1:" + std::to_string(server->Port()) + "/ws";
}

std::unique_ptr<server::PhoneClient> ServerUnderTest::Phone() {
  // A dial failure throws, with its message added.
  auto p = server::PhoneClient::Dial("127.0.0.1", server->Port());
  if (!p) throw std::runtime_error("phone dial: " + p.error().message());
  return std::move(*p);
}

Agent::Agent(const std::string& url, const std::string& room, const std::string& pin) {
  client = signaling::NewClient(url, room);
  client->SetJoinData(signaling::JoinRoomData(std::nullopt, pin));
  // Each callback gets its own copy of the pointer instead of capturing this.
  auto ev = events_;
  // Callbacks without an argument record an empty one after the bar, such as "OnPeerJoin|", which
  // the tests compare against.
  client->OnPeerJoin = [ev] { ev->Add("OnPeerJoin|"); };
  client->OnOffer = [ev](const std::string& d) { ev->Add("OnOffer|" + d); };
  client->OnAnswer = [ev](const std::string& d) { ev->Add("OnAnswer|" + d); };
  client->OnCandidate = [ev](const std::string& d) { ev->Add("OnCandidate|" + d); };
  client->OnEndSession = [ev] { ev->Add("OnEndSession|"); };
  client->OnTurnCredentials = [ev](const std::string& f) { ev->Add("OnTurnCredentials|" + f); };
}

Agent::~Agent() {
  (void)client->Close();
}

RawConnection::RawConnection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("raw connect failed");
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Write(const std::string& data) {
  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. A partial send
  // also counts as failure.
  return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

bool RawConnection::ClosedByPeerWithin(std::chrono::milliseconds deadline, std::string* received) {
  // The deadline is fixed once. Each recv gets only the time left as its receive time-out.
  auto end = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Splits microseconds into seconds and the remainder: 1,500,000 µs becomes {1, 500000}.
    timeval tv{static_cast<time_t>(left.count() / 1'000'000),
               static_cast<suseconds_t>(left.count() % 1'000'000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A read of 0 is the peer's orderly close.
    if (n == 0) return true;
    if (n > 0 && received) received->append(buf, static_cast<size_t>(n));
    if (n < 0) {
      // The receive time-out expired with the connection still open.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (errno == EINTR) continue;
      // Any other error, such as a reset, counts as closed by the peer.
      return true;  // reset by the peer
    }
  }
}

bool RawConnection::Upgrade() {
  // The key is fixed; only the status line of the answer is checked, not the accept header.
  if (!Write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
    return false;
  std::string got;
  char c;
  // Five seconds for the whole answer; a time-out makes recv fail and Upgrade return false.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // One byte at a time, so nothing after the header block is consumed from the socket.
  while (!got.ends_with("\r\n\r\n")) {
    if (::recv(fd_, &c, 1, 0) != 1) return false;
    got += c;
  }
  return got.starts_with("HTTP/1.1 101");
}

}  // namespace vantrel::testing
