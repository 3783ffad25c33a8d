/*
 * Drives a Tunnel with hand-built frames and checks both the local connections it makes and the
 * frames and log lines it sends back. Phone records frames from Sender and log lines from a log
 * sink in a shared State, guarded by one mutex and condition variable. Frames begin with a type
 * byte and a four-byte stream id; type 2 carries data and type 3 closes. The tests cover the Host
 * rewrite, refusals, phone-side and reuse closes, CloseAll, a server that never reads, the IPv6
 * fallback, and which request lines get logged.
 */
#include "proxy/tunnel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <condition_variable>

#include "common/log.h"
#include "proxy/tcp_server_fixture.h"

namespace vantrel {
namespace {

using testsupport::TcpServer;
using namespace std::chrono_literals;

// Collects what the tunnel sends to the phone, and the log. The state is
// shared with the send function, which stream tasks may call after a test.
class Phone {
 public:
  Phone() {
    // The sink holds its own pointer to the state, so it stays valid however long the sink is
    // kept. The first 20 characters of every line are dropped before storing.
    SetLogSink([st = st_](std::string_view line) {
      std::lock_guard lock(st->mu);
      st->log.emplace_back(line.substr(20));
      st->cv.notify_all();
    });
  }
  // Detaches the sink so later log lines no longer reach this state.
  ~Phone() { SetLogSink(nullptr); }

  Tunnel::SendFunc Sender() {
    // Every send succeeds, so the tunnel never sees a failing phone.
    return [st = st_](std::string frame) -> Status {
      std::lock_guard lock(st->mu);
      st->frames.push_back(std::move(frame));
      st->cv.notify_all();
      return {};
    };
  }
  bool WaitFrames(const std::function<bool(const std::vector<std::string>&)>& pred,
                  std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, timeout, [&] { return pred(st_->frames); });
  }
  bool WaitLog(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, timeout, [&] {
      for (auto& l : st_->log)
        if (l.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  std::vector<std::string> Frames() {
    std::lock_guard lock(st_->mu);
    return st_->frames;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(st_->mu);
    return st_->log;
  }
  static bool Is(const std::string& f, unsigned char type, uint32_t id) {
    // The id bytes are compared with those MakeFrame writes, so the encoding of the id is not
    // restated here.
    return f.size() >= 5 && static_cast<unsigned char>(f[0]) == type &&
           f.compare(1, 4, MakeFrame(0, id), 1, 4) == 0;
  }
  // Frames of one type for one stream.
  size_t Count(unsigned char type, uint32_t id) {
    size_t n = 0;
    for (auto& f : Frames()) n += Is(f, type, id);
    return n;
  }
  std::string DataOf(uint32_t id) {
    std::string out;
    for (auto& f : Frames())
      if (Is(f, 2, id)) out += f.substr(5);
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> frames;
    std::vector<std::string> log;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Every listed port is added as allowed.
std::shared_ptr<WhitelistManager> Allow(std::initializer_list<int64_t> ports) {
  auto w = NewWhitelistManager();
  for (auto p : ports) w->AddPort(p);
  return w;
}

TEST(Tunnel, RequestWithHostRewriteAndResponseThenOneClose) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  TcpServer server(TcpServer::Mode::kReplyAndClose, AF_INET, response);
  Phone phone;
  auto t = NewTunnel(Allow({server.port()}), phone.Sender());
  t->HandleFrame(MakeOpenFrame(7, server.port(), "localhost:8081"));
  // sent before the connection exists: queued, then delivered in order
  t->HandleFrame(MakeFrame(2, 7, "GET / HTTP/1.1\r\nHost: localhost:8081\r\n"));
  // The X-Echo value holds the opened host once and a different host once, so the rewrite can be
  // checked for touching only the former.
  t->HandleFrame(MakeFrame(2, 7, "X-Echo: Host: localhost:8081 Host: localhost:9\r\n\r\n"));
  std::string port = std::to_string(server.port());
  ASSERT_TRUE(server.WaitReceived(0, [](auto& s) { return s.ends_with("\r\n\r\n"); }));
  // Both occurrences of "localhost:8081" become the real port; "localhost:9" stays as sent.
  EXPECT_EQ(server.Received(0), "GET / HTTP/1.1\r\nHost: localhost:" + port +
                                    "\r\nX-Echo: Host: localhost:" + port +
                                    " Host: localhost:9\r\n\r\n");
  // Waits for the last frame to be a close, which follows all data.
  ASSERT_TRUE(phone.WaitFrames([](auto& f) { return !f.empty() && f.back()[0] == 3; }));
  EXPECT_EQ(phone.DataOf(7), response);
  EXPECT_EQ(phone.Count(3, 7), 1u);
  EXPECT_EQ(phone.Frames().back(), MakeFrame(3, 7));
  EXPECT_TRUE(phone.WaitLog("[proxy] stream 7 req: GET / HTTP/1.1"));
  EXPECT_TRUE(phone.WaitLog("[proxy] stream 7 connected -> localhost:" + port));
  EXPECT_TRUE(phone.WaitLog("[proxy] stream 7 server closed (EOF); forwarded " +
                            std::to_string(response.size()) + " bytes"));
  // The stream is gone once the server's end of stream has been forwarded.
  EXPECT_EQ(t->StreamCount(), 0u);
}

TEST(Tunnel, RefusalsAndMalformedFrames) {
  TcpServer server(TcpServer::Mode::kRecord);
  Phone phone;
  auto w = Allow({server.port(), 1});
  // Adding a listed port a second time leaves it allowed.
  w->AddPort(server.port() + 0);
  auto t = NewTunnel(w, phone.Sender());
  // Frames of 0 to 4 bytes are too short for a type and id and get no answer.
  for (size_t n = 0; n <= 4; ++n) t->HandleFrame(std::string(n, '\x01'));  // ignored
  t->HandleFrame(MakeFrame(1, 1, ""));                                     // 5 bytes: close frame
  t->HandleFrame(MakeFrame(1, 2, "\x01"));                                 // 6 bytes: close frame
  t->HandleFrame(MakeOpenFrame(3, 4, ""));                                 // port not listed
  w->AddPort(5);
  w->TogglePort(5, false);
  t->HandleFrame(MakeOpenFrame(4, 5, ""));   // listed but off
  // Port 1 is allowed, but the dial fails, which is answered with a close frame.
  t->HandleFrame(MakeOpenFrame(5, 1, ""));   // allowed, nothing listens
  t->HandleFrame(MakeFrame(2, 99, "data"));  // unknown id: nothing
  t->HandleFrame(MakeFrame(3, 98));          // unknown id: nothing
  t->HandleFrame(MakeFrame(9, 1, "what"));   // unknown type
  ASSERT_TRUE(phone.WaitFrames([](auto& f) { return f.size() >= 5; }));
  ASSERT_TRUE(phone.WaitLog("[proxy] dial 127.0.0.1:1 failed: dial tcp "));
  for (uint32_t id : {1u, 2u, 3u, 4u, 5u}) EXPECT_EQ(phone.Count(3, id), 1u) << id;
  // Exactly five frames: one close for each of ids 1 to 5. Unknown ids and the unknown type add
  // nothing.
  EXPECT_EQ(phone.Frames().size(), 5u);
  EXPECT_TRUE(phone.WaitLog("[proxy] rejected stream 3: port 4 not allowed"));
  EXPECT_TRUE(phone.WaitLog("[proxy] rejected stream 4: port 5 not allowed"));
  // None of the refused opens reached the listening server.
  EXPECT_EQ(server.Accepted(), 0u);
}

TEST(Tunnel, PhoneCloseAndReusedIdAndCloseAll) {
  TcpServer server(TcpServer::Mode::kRecord);
  Phone phone;
  auto t = NewTunnel(Allow({server.port()}), phone.Sender());
  t->HandleFrame(MakeOpenFrame(1, server.port(), ""));
  t->HandleFrame(MakeFrame(2, 1, "a"));
  ASSERT_TRUE(server.WaitReceived(0, [](auto& s) { return s == "a"; }));
  // The tunnel closes the local connection and sends back a single close frame.
  t->HandleFrame(MakeFrame(3, 1));  // the phone closes: answered once
  ASSERT_TRUE(server.WaitClosed(0));
  ASSERT_TRUE(phone.WaitFrames([](auto& f) { return f.size() == 1; }));
  EXPECT_EQ(phone.Frames()[0], MakeFrame(3, 1));

  // reusing a live id ends the earlier stream first (one close frame)
  t->HandleFrame(MakeOpenFrame(2, server.port(), ""));
  t->HandleFrame(MakeFrame(2, 2, "first"));
  ASSERT_TRUE(server.WaitReceived(1, [](auto& s) { return s == "first"; }));
  // Connection 1 belongs to the first stream 2; the reopen must close it before connection 2
  // carries "second".
  t->HandleFrame(MakeOpenFrame(2, server.port(), ""));
  t->HandleFrame(MakeFrame(2, 2, "second"));
  ASSERT_TRUE(server.WaitClosed(1));
  ASSERT_TRUE(server.WaitReceived(2, [](auto& s) { return s == "second"; }));
  // The close frame comes from ending the earlier stream 2. The new one is still open.
  EXPECT_EQ(phone.Count(3, 2), 1u);
  EXPECT_EQ(t->StreamCount(), 1u);

  // CloseAll ends every local connection at once
  t->HandleFrame(MakeOpenFrame(3, server.port(), ""));
  t->HandleFrame(MakeFrame(2, 3, "x"));
  ASSERT_TRUE(server.WaitReceived(3, [](auto& s) { return s == "x"; }));
  // Both remaining streams are closed, which brings id 2 to two close frames and id 3 to one.
  t->CloseAll();
  EXPECT_TRUE(server.WaitClosed(2));
  EXPECT_TRUE(server.WaitClosed(3));
  EXPECT_EQ(t->StreamCount(), 0u);
  EXPECT_EQ(phone.Count(3, 2), 2u);
  EXPECT_EQ(phone.Count(3, 3), 1u);
}

TEST(Tunnel, CloseWhileConnectingGivesExactlyOneCloseFrame) {
  TcpServer server(TcpServer::Mode::kRecord);
  Phone phone;
  auto t = NewTunnel(Allow({server.port()}), phone.Sender());
  // Each close arrives while its dial may still be in progress. Across 20 streams both orders get
  // exercised, and each must yield exactly one close frame.
  for (uint32_t id = 100; id < 120; ++id) {
    t->HandleFrame(MakeOpenFrame(id, server.port(), ""));
    t->HandleFrame(MakeFrame(3, id));
  }
  ASSERT_TRUE(phone.WaitFrames([](auto& f) { return f.size() >= 20; }));
  for (uint32_t id = 100; id < 120; ++id) EXPECT_EQ(phone.Count(3, id), 1u);
  // Twenty frames in all: no stream was closed twice.
  EXPECT_EQ(phone.Frames().size(), 20u);
}

TEST(Tunnel, StalledServerIsCutOffWithoutBlockingOtherStreams) {
  TcpServer stalled(TcpServer::Mode::kNeverRead);
  TcpServer healthy(TcpServer::Mode::kRecord);
  Phone phone;
  auto t = NewTunnel(Allow({stalled.port(), healthy.port()}), phone.Sender());
  t->HandleFrame(MakeOpenFrame(1, stalled.port(), ""));
  t->HandleFrame(MakeOpenFrame(2, healthy.port(), ""));
  std::string chunk(16384, 'z');
  // Far more than the socket buffers and the per-stream bound together; the
  // calls must all return (a blocked delivery thread would hang here).
  for (int i = 0; i < 2000; ++i) {
    t->HandleFrame(MakeFrame(2, 1, chunk));
    // i is 0, 100, ... 1900: twenty single-byte writes to stream 2.
    if (i % 100 == 0) t->HandleFrame(MakeFrame(2, 2, "."));
  }
  EXPECT_TRUE(phone.WaitLog("[proxy] stream 1 closed: local server is not reading"));
  EXPECT_TRUE(phone.WaitFrames([](auto& f) {
    for (auto& x : f)
      if (x == MakeFrame(3, 1)) return true;
    return false;
  }));
  // All twenty dots reached the healthy server, in spite of the stalled stream.
  ASSERT_TRUE(healthy.WaitReceived(0, [](auto& s) { return s == std::string(20, '.'); }));
  // Stream 2 was not closed along with stream 1.
  EXPECT_EQ(phone.Count(3, 2), 0u);
}

TEST(Tunnel, FallsBackToIPv6Loopback) {
  // The fixture binds only [::1] with IPv6-only set, so the tunnel has to dial the IPv6 loopback
  // to reach it.
  TcpServer v6(TcpServer::Mode::kRecord, AF_INET6);
  Phone phone;
  auto t = NewTunnel(Allow({v6.port()}), phone.Sender());
  t->HandleFrame(MakeOpenFrame(1, v6.port(), ""));
  t->HandleFrame(MakeFrame(2, 1, "ping"));
  ASSERT_TRUE(v6.WaitReceived(0, [](auto& s) { return s == "ping"; }));
}

TEST(Tunnel, RequestLogLengthBoundary) {
  TcpServer server(TcpServer::Mode::kRecord);
  Phone phone;
  auto t = NewTunnel(Allow({server.port()}), phone.Sender());
  t->HandleFrame(MakeOpenFrame(1, server.port(), ""));
  // "GET /" is 5 bytes, and 194 more put the LF at index 199. The next string has one byte more,
  // putting its LF at index 200.
  std::string at199 = "GET /" + std::string(194, 'a') + "\n";  // LF at index 199
  std::string at200 = "PUT /" + std::string(195, 'b') + "\n";  // LF at index 200
  t->HandleFrame(MakeFrame(2, 1, at199));
  t->HandleFrame(MakeFrame(2, 1, at200));
  // Starts with an empty line before the request.
  t->HandleFrame(MakeFrame(2, 1, "\nGET /x\n"));
  t->HandleFrame(MakeFrame(2, 1, "get /lower\n"));
  t->HandleFrame(MakeFrame(2, 1, "HEAD /h\r\r\n"));
  // Waiting for the last write means every earlier one has been handled too.
  ASSERT_TRUE(server.WaitReceived(0, [](auto& s) { return s.ends_with("HEAD /h\r\r\n"); }));
  int reqLines = 0;
  for (auto& l : phone.Log()) reqLines += l.find(" req: ") != std::string::npos;
  // Of the five writes only at199 and the HEAD line are logged. The LF at index 200, the leading
  // empty line and the lower-case method produce no req line.
  EXPECT_EQ(reqLines, 2);
  EXPECT_TRUE(phone.WaitLog("req: " + at199.substr(0, 199) + "\n"));
  // Both carriage returns are gone from the logged line.
  EXPECT_TRUE(phone.WaitLog("[proxy] stream 1 req: HEAD /h\n"));
}

}  // namespace
}  // namespace vantrel
