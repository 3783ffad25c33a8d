// The signaling client against real endpoints on 127.0.0.1: a Beast
// WebSocket server, a CONNECT proxy and a TLS server with a self-signed
// certificate.
#include "signaling/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/tasks.h"
#include "signaling/messages.h"
#include "signaling/ws_server_fixture.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"

namespace vantrel::signaling {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TestWsServer;

// Each callback is recorded as "Slot|argument".
using Recorder = testing::EventRecorder;

void Wire(Client& c, Recorder& r) {
  c.OnPeerJoin = [&r] { r.Add("OnPeerJoin|"); };
  c.OnOffer = [&r](const std::string& d) { r.Add("OnOffer|" + d); };
  c.OnAnswer = [&r](const std::string& d) { r.Add("OnAnswer|" + d); };
  c.OnCandidate = [&r](const std::string& d) { r.Add("OnCandidate|" + d); };
  c.OnEndSession = [&r] { r.Add("OnEndSession|"); };
  c.OnTurnCredentials = [&r](const std::string& f) { r.Add("OnTurnCredentials|" + f); };
  c.OnLinkEstablished = [&r](const std::string& f) { r.Add("OnLinkEstablished|" + f); };
  c.OnSessionRegistered = [&r](const std::string& f) { r.Add("OnSessionRegistered|" + f); };
  c.OnGuestJoinRequest = [&r](const std::string& f) { r.Add("OnGuestJoinRequest|" + f); };
  c.OnKickGuest = [&r](const std::string& f) { r.Add("OnKickGuest|" + f); };
}

// Every test closes its clients; then no task of theirs may linger.
class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(WaitForTasks(20s)) << "a client task did not end"; }
};

TEST_F(ClientTest, JoinsOnConnectAndDispatchesEveryType) {
  TestWsServer server;
  auto c = NewClient(server.URL(), "qor-12345");
  Recorder r;
  Wire(*c, r);
  c->OnJoined = [&r] { r.Add("OnJoined|"); };
  c->SetJoinData(Json{{"connector", {{"id", "abc"}}}, {"pin", "0420"}});
  ASSERT_TRUE(c->Connect(NewContext()));

  EXPECT_EQ(server.NextMessage(),
            "{\"type\":\"join-room\",\"roomId\":\"qor-12345\","
            "\"data\":{\"connector\":{\"id\":\"abc\"},\"pin\":\"0420\"}}\n");
  EXPECT_EQ(r.Next(), "OnJoined|");

  struct Case {
    std::string frame;
    std::string expected;  // empty: the message must be dropped
  };
  const std::string turn =
      R"({"type":"turn-credentials","roomId":"x","iceServers":[{"urls":["turn:a"],"username":"u","credential":"c"}]})";
  const Case cases[] = {
      // data routes get the exact text of `data`, key order and spacing kept
      {R"({"type":"sdp-offer","roomId":"r","data":{"type":"offer", "sdp":"v=0\r\n"}})",
       R"(OnOffer|{"type":"offer", "sdp":"v=0\r\n"})"},
      {R"({"type":"sdp-offer","roomId":"r"})", "OnOffer|"},
      {R"({"type":"sdp-answer","data":{"type":"answer","sdp":"x"}})",
       R"(OnAnswer|{"type":"answer","sdp":"x"})"},
      {R"({"data":{"candidate":"candidate:1","sdpMLineIndex":0},"type":"ice-candidate"})",
       R"(OnCandidate|{"candidate":"candidate:1","sdpMLineIndex":0})"},
      {R"({"type":"peer-joined","roomId":"r"})", "OnPeerJoin|"},
      {R"({"type":"end-session"})", "OnEndSession|"},
      // frame routes get the whole frame
      {turn, "OnTurnCredentials|" + turn},
      {R"({"type":"link-established","secret":"s","userId":"u","email":"e"})",
       R"(OnLinkEstablished|{"type":"link-established","secret":"s","userId":"u","email":"e"})"},
      {R"({"type":"session-registered","ok":true})",
       R"(OnSessionRegistered|{"type":"session-registered","ok":true})"},
      {R"({"type":"guest-join-request","guestRoom":"g"})",
       R"(OnGuestJoinRequest|{"type":"guest-join-request","guestRoom":"g"})"},
      {R"({"type":"kick-guest","sessionIds":["a"]})",
       R"(OnKickGuest|{"type":"kick-guest","sessionIds":["a"]})"},
      // dropped: letter case, unknown types, and frames that do not decode
      {R"({"type":"PEER-JOINED"})", ""},
      {R"({"type":"Sdp-Offer","data":{}})", ""},
      {R"({"type":"join-room"})", ""},
      {"not json at all", ""},
      {R"(["peer-joined"])", ""},
      {R"({"type":7})", ""},
      {R"({"type":"peer-joined","roomId":5})", ""},
      {"", ""},
  };
  for (const auto& cs : cases) ASSERT_TRUE(server.SendText(cs.frame)) << cs.frame;
  // A binary message is read like a text one.
  ASSERT_TRUE(server.SendBinary(R"({"type":"end-session"})"));
  for (const auto& cs : cases) {
    if (cs.expected.empty()) continue;
    EXPECT_EQ(r.Next(), cs.expected);
  }
  EXPECT_EQ(r.Next(), "OnEndSession|");
  // Nothing else was dispatched: the next event is the one sent after all.
  ASSERT_TRUE(server.SendText(R"({"type":"peer-joined"})"));
  EXPECT_EQ(r.Next(), "OnPeerJoin|");
  EXPECT_TRUE(c->Close());
}

TEST_F(ClientTest, EmptySlotsDropMessagesAndPingsAreAnswered) {
  TestWsServer server;
  auto c = NewClient(server.URL(), "qor-1");
  std::atomic<int> offers{0};
  c->OnOffer = [&](const std::string&) { ++offers; };
  ASSERT_TRUE(c->Connect(nullptr));
  ASSERT_EQ(server.NextMessage(), "{\"type\":\"join-room\",\"roomId\":\"qor-1\"}\n");
  ASSERT_TRUE(server.SendText(R"({"type":"peer-joined"})"));  // no slot: dropped
  ASSERT_TRUE(server.SendPing("are-you-there"));
  ASSERT_TRUE(server.WaitPong());
  EXPECT_EQ(server.Pongs().front(), "are-you-there");
  ASSERT_TRUE(server.SendText(R"({"type":"sdp-offer","data":{}})"));
  // The pong proves the read loop got past the dropped message.
  ASSERT_TRUE(server.SendPing("again"));
  ASSERT_TRUE(server.WaitPong());
  EXPECT_TRUE(c->Close());
}

TEST_F(ClientTest, SendEncodingRules) {
  TestWsServer server;
  auto c = NewClient(server.URL(), "qor-7");
  EXPECT_EQ(c->Send("get-turn").error().message(), "not connected");
  ASSERT_TRUE(c->Connect(NewContext()));
  ASSERT_TRUE(server.NextMessage());  // join-room
  EXPECT_EQ(c->Connect(NewContext()).error().message(), "already connected");

  // Raw bytes that are not JSON fail and send nothing: the next message the
  // server sees is the valid one sent afterwards.
  for (const char* bad : {"{not json", "", "   ", "{} {}", "\"unterminated"}) {
    auto s = c->Send("sdp-answer", RawJson{bad});
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().message().starts_with("invalid JSON data")) << s.error().message();
  }

  struct Case {
    std::function<Status()> send;
    std::string wire;
  } cases[] = {
      {[&] { return c->Send("get-turn"); }, R"({"type":"get-turn","roomId":"qor-7"})"},
      {[&] { return c->Send("sdp-answer", RawJson{R"( {"type":"answer", "sdp":"x"} )"}); },
       R"({"type":"sdp-answer","roomId":"qor-7","data":{"type":"answer", "sdp":"x"}})"},
      {[&] { return c->Send("guest-event", GuestEventData("g1", "joined")); },
       R"({"type":"guest-event","roomId":"qor-7","data":{"event":"joined","sessionId":"g1"}})"},
      {[&] { return c->Send("x", Json("a\"b")); },
       R"({"type":"x","roomId":"qor-7","data":"a\"b"})"},
      {[&] { return c->Send("x", Json(nullptr)); }, R"({"type":"x","roomId":"qor-7","data":null})"},
  };
  for (auto& cs : cases) {
    ASSERT_TRUE(cs.send());
    EXPECT_EQ(server.NextMessage(), cs.wire + "\n");
  }

  // Concurrent sends arrive whole, one message each.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(
            c->Send("ice-candidate", Json{{"t", t}, {"i", i}, {"pad", std::string(3000, 'x')}}));
    });
  for (auto& th : senders) th.join();
  for (int i = 0; i < 100; ++i) {
    auto m = server.NextMessage();
    ASSERT_TRUE(m);
    auto decoded = DecodeMessage(*m);
    ASSERT_TRUE(decoded) << *m;
    EXPECT_EQ(decoded->Type, "ice-candidate");
  }

  EXPECT_TRUE(c->Close());
  EXPECT_EQ(c->Send("get-turn").error().message(), "not connected");
}

TEST_F(ClientTest, ServerDownAtStartFailsWithoutRetry) {
  LogCapture log;
  uint16_t port;
  {
    TestWsServer gone;
    port = gone.Port();
  }
  auto c = NewClient("ws://127.0.0.1:" + std::to_string(port) + "/ws", "qor-1");
  c->options.reconnectBaseDelay = 10ms;
  auto s = c->Connect(NewContext());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("websocket dial error: dial tcp 127.0.0.1:"))
      << s.error().message();
  EXPECT_EQ(log.Count("Connecting to ws://127.0.0.1:"), 1);
  EXPECT_FALSE(log.WaitFor("Connecting to", 2, 300ms)) << "a failed Connect must not retry";
  EXPECT_TRUE(c->Close());
}

TEST_F(ClientTest, HandshakeLimitEndsASilentServer) {
  TestWsServer server;
  server.SetMode(TestWsServer::Mode::kStall);
  auto c = NewClient(server.URL(), "qor-1");
  c->options.handshakeTimeout = 200ms;
  auto s = c->Connect(NewContext());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "websocket dial error: handshake did not complete within 200ms");
  EXPECT_EQ(server.Accepts(), 1);
  EXPECT_TRUE(c->Close());
}

TEST_F(ClientTest, CancelledContextAbortsTheDial) {
  TestWsServer server;
  server.SetMode(TestWsServer::Mode::kStall);
  auto c = NewClient(server.URL(), "qor-1");
  auto ctx = NewContext();
  std::thread canceller([&] {
    server.WaitAccepts(1);
    ctx->Cancel();
  });
  auto s = c->Connect(ctx);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "websocket dial error: dial cancelled");
  EXPECT_TRUE(c->Close());
}

TEST_F(ClientTest, ReconnectsWithDoublingWaitsAndRejoins) {
  LogCapture log;
  TestWsServer server;
  const auto base = 30ms;
  auto c = NewClient(server.URL(), "qor-42");
  c->options.reconnectBaseDelay = base;
  std::atomic<int> joined{0};
  c->OnJoined = [&] { ++joined; };
  c->SetJoinData(Json{{"pin", "1111"}});
  ASSERT_TRUE(c->Connect(NewContext()));
  ASSERT_TRUE(server.NextMessage());

  // The join data may change while the client runs; a reconnection sends the
  // current value.
  c->SetJoinData(Json{{"pin", "2222"}});
  server.SetMode(TestWsServer::Mode::kRejectHandshake);
  auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.DropConnection());
  ASSERT_TRUE(log.WaitFor("Signaling read error or disconnected: "));
  EXPECT_EQ(c->Send("get-turn").error().message(), "not connected");

  const int failures = 7;
  ASSERT_TRUE(server.WaitAccepts(1 + failures, 30s));
  server.SetMode(TestWsServer::Mode::kAccept);
  ASSERT_TRUE(server.WaitHandshakes(2, 30s));
  EXPECT_EQ(server.NextMessage(),
            "{\"type\":\"join-room\",\"roomId\":\"qor-42\",\"data\":{\"pin\":\"2222\"}}\n");
  ASSERT_TRUE(log.WaitFor("Signaling reconnected; rejoined room qor-42"));
  for (int i = 1; i <= failures; ++i) {
    EXPECT_EQ(log.Count("Signaling reconnect attempt " + std::to_string(i) +
                        " failed: websocket dial error: websocket handshake: "),
              1)
        << i;
  }
  EXPECT_EQ(log.Count("Signaling reconnect attempt 8 failed"), 0);

  // No attempt comes earlier than its wait allows.
  auto times = server.AcceptTimes();
  ASSERT_EQ(times.size(), 1u + failures + 1);
  auto previous = dropped;
  for (int attempt = 1; attempt <= failures + 1; ++attempt) {
    EXPECT_GE(times[attempt] - previous, ReconnectWait(base, attempt)) << "attempt " << attempt;
    previous = times[attempt];
  }
  while (joined < 2) std::this_thread::yield();  // OnJoined runs on a task of its own
  EXPECT_EQ(joined.load(), 2);

  // The new connection is live in both directions.
  ASSERT_TRUE(c->Send("get-turn"));
  EXPECT_EQ(server.NextMessage(), "{\"type\":\"get-turn\",\"roomId\":\"qor-42\"}\n");
  EXPECT_TRUE(c->Close());
}

TEST(ReconnectWait, DoublesThenStaysAtThirtyTwoTimesBase) {
  const std::chrono::milliseconds base = 1000ms;
  const int expected[] = {1, 2, 4, 8, 16, 32, 32, 32, 32};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(ReconnectWait(base, i + 1), base * expected[i]) << i + 1;
  EXPECT_EQ(ReconnectWait(base, 1000), base * 32);
}

TEST_F(ClientTest, OversizedMessageEndsTheConnectionThenReconnects) {
  LogCapture log;
  TestWsServer server;
  auto c = NewClient(server.URL(), "qor-1");
  c->options.reconnectBaseDelay = 10ms;
  ASSERT_TRUE(c->Connect(NewContext()));
  ASSERT_TRUE(server.NextMessage());
  server.SendText(R"({"type":"sdp-offer","data":")" + std::string(kMaxIncomingMessage, 'a') +
                  "\"}");
  ASSERT_TRUE(log.WaitFor("Signaling read error or disconnected: "));
  ASSERT_TRUE(server.WaitHandshakes(2));
  EXPECT_TRUE(server.NextMessage());  // join-room again
  EXPECT_TRUE(c->Close());
}

TEST_F(ClientTest, CloseOnConnectedClientLogsOneReadErrorAndNeverReconnects) {
  LogCapture log;
  TestWsServer server;
  auto c = NewClient(server.URL(), "qor-1");
  c->options.reconnectBaseDelay = 10ms;
  ASSERT_TRUE(c->Connect(NewContext()));
  ASSERT_TRUE(server.NextMessage());
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());  // the second time does nothing
  ASSERT_TRUE(log.WaitFor("Signaling read error or disconnected: "));
  EXPECT_TRUE(WaitForTasks(10s));
  EXPECT_EQ(log.Count("Signaling read error or disconnected: "), 1);
  EXPECT_EQ(log.Count("Connecting to"), 1);
  EXPECT_EQ(server.Accepts(), 1);
  EXPECT_TRUE(server.WaitClosed(1));
}

TEST_F(ClientTest, CloseBeforeConnectIsFinal) {
  TestWsServer server;
  auto c = NewClient(server.URL(), "qor-1");
  EXPECT_TRUE(c->Close());
  auto s = c->Connect(NewContext());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "websocket dial error: client closed");
  EXPECT_EQ(server.Accepts(), 0);
}

// Close during each phase of a reconnection ends it for good: nothing is
// installed, no read loop starts and no further dial follows.
TEST_F(ClientTest, CloseWhileReconnectingIsFinal) {
  for (auto phase : {TestWsServer::Mode::kRejectHandshake, TestWsServer::Mode::kStall}) {
    SCOPED_TRACE(phase == TestWsServer::Mode::kStall ? "while dialing" : "while waiting");
    LogCapture log;
    TestWsServer server;
    auto c = NewClient(server.URL(), "qor-1");
    // Waiting: the first attempt fails, and Close lands in the long second wait.
    c->options.reconnectBaseDelay = phase == TestWsServer::Mode::kStall ? 10ms : 100ms;
    ASSERT_TRUE(c->Connect(NewContext()));
    ASSERT_TRUE(server.NextMessage());
    server.SetMode(phase);
    ASSERT_TRUE(server.DropConnection());
    ASSERT_TRUE(server.WaitAccepts(2));  // the first reconnection attempt
    if (phase == TestWsServer::Mode::kRejectHandshake) {
      ASSERT_TRUE(log.WaitFor("Signaling reconnect attempt 1 failed"));
    }
    // From here the server would accept: a dial that went on would succeed.
    server.SetMode(TestWsServer::Mode::kAccept);
    auto closing = std::chrono::steady_clock::now();
    EXPECT_TRUE(c->Close());
    EXPECT_TRUE(WaitForTasks(20s));
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 20s);
    EXPECT_EQ(server.Handshakes(), 1);
    EXPECT_EQ(server.Accepts(), 2);
    EXPECT_EQ(log.Count("Signaling reconnected"), 0);
    EXPECT_EQ(c->Send("get-turn").error().message(), "not connected");
  }
}

TEST_F(ClientTest, CloseDuringConnectInstallsNothing) {
  TestWsServer server;
  server.SetMode(TestWsServer::Mode::kStall);
  auto c = NewClient(server.URL(), "qor-1");
  Status result;
  std::thread connecting([&] { result = c->Connect(NewContext()); });
  ASSERT_TRUE(server.WaitAccepts(1));
  EXPECT_TRUE(c->Close());
  connecting.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(c->Send("get-turn").error().message(), "not connected");
  EXPECT_EQ(server.Handshakes(), 0);
}

TEST_F(ClientTest, ThroughConnectProxy) {
  TestWsServer server;
  testing::ConnectProxy proxy;
  testing::ConnectProxy authProxy("agent", "p@ss word");
  struct Case {
    std::string name;
    std::string proxyURL;
    std::string noProxy;
    bool ok;
    std::string errorPart;
  } cases[] = {
      {"plain", proxy.URL(), "", true, ""},
      {"credentials", "http://agent:p%40ss%20word@127.0.0.1:" + std::to_string(authProxy.Port()),
       "", true, ""},
      {"missing credentials", authProxy.URL(), "", false,
       "websocket dial error: proxy CONNECT: 407 Proxy Authentication Required"},
      // no_proxy sends the name to the resolver directly, which cannot know it
      {"no_proxy", proxy.URL(), "example.org, .test", false, "websocket dial error: lookup "},
  };
  std::string url = "ws://signal.test:" + std::to_string(server.Port()) + "/ws";
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto c = NewClient(url, "qor-9");
    c->options.proxy = ProxySettings{cs.proxyURL, "", cs.noProxy};
    auto s = c->Connect(NewContext());
    if (cs.ok) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(server.NextMessage(), "{\"type\":\"join-room\",\"roomId\":\"qor-9\"}\n");
      ASSERT_TRUE(c->Send("get-turn"));
      EXPECT_TRUE(server.NextMessage());
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().message().starts_with(cs.errorPart)) << s.error().message();
    }
    EXPECT_TRUE(c->Close());
  }
  auto targets = proxy.Targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.front(), "signal.test:" + std::to_string(server.Port()));
}

TEST_F(ClientTest, WssVerifiesTheServerCertificate) {
  auto cert = testing::MakeSelfSignedCert();
  auto other = testing::MakeSelfSignedCert();
  TestWsServer server(cert);
  testing::ConnectProxy proxy;
  std::string port = std::to_string(server.Port());
  struct Case {
    std::string name;
    std::string url;
    std::string trusted;
    bool viaProxy;
    bool ok;
  } cases[] = {
      {"untrusted", server.URL(), "", false, false},
      {"trusted", server.URL(), cert.certPEM, false, true},
      {"another certificate trusted", server.URL(), other.certPEM, false, false},
      {"name not in the certificate", "wss://localhost:" + port + "/ws", cert.certPEM, false,
       false},
      {"by name through the proxy", "wss://signal.test:" + port + "/ws", cert.certPEM, true, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto c = NewClient(cs.url, "qor-5");
    c->options.extraRootCertsPEM = cs.trusted;
    c->options.proxy = ProxySettings{"", cs.viaProxy ? proxy.URL() : "", ""};
    auto s = c->Connect(NewContext());
    if (cs.ok) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(server.NextMessage(), "{\"type\":\"join-room\",\"roomId\":\"qor-5\"}\n");
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().message().starts_with("websocket dial error: TLS handshake: "))
          << s.error().message();
    }
    EXPECT_TRUE(c->Close());
  }
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"signal.test:" + port});
}

TEST(ProxyFor, EnvironmentRules) {
  ProxySettings p{"http://plain:3128", "http://secure:3128",
                  "internal.example, .corp.example, 10.0.0.0/8, 192.168.1.5, fd00::/8, "
                  "exact.example:8443"};
  struct Case {
    bool secure;
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {
      {false, "signal.example", "80", "http://plain:3128"},
      {true, "signal.example", "443", "http://secure:3128"},
      {true, "internal.example", "443", ""},
      {true, "a.internal.example", "443", ""},
      {true, "xinternal.example", "443", "http://secure:3128"},
      {true, "corp.example", "443", "http://secure:3128"},  // leading dot: subdomains only
      {true, "x.corp.example", "443", ""},
      {true, "10.2.3.4", "443", ""},
      {true, "11.2.3.4", "443", "http://secure:3128"},
      {true, "192.168.1.5", "443", ""},
      {true, "fd12::1", "443", ""},
      {true, "exact.example", "8443", ""},
      {true, "exact.example", "443", "http://secure:3128"},
      {true, "INTERNAL.EXAMPLE.", "443", ""},
      // loopback is always direct
      {true, "127.0.0.1", "443", ""},
      {false, "localhost", "80", ""},
      {false, "::1", "80", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProxyFor(p, c.secure, c.host, c.port), c.want) << c.host << ":" << c.port;
  EXPECT_EQ(ProxyFor(ProxySettings{"http://p:1", "", "*"}, false, "a.example", "80"), "");
  EXPECT_EQ(ProxyFor(ProxySettings{"", "", ""}, true, "a.example", "443"), "");
}

TEST(ParseWsURL, Forms) {
  struct Case {
    const char* url;
    bool ok;
    bool secure;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"wss://signal.example/ws", true, true, "signal.example", "443", "/ws"},
      {"ws://127.0.0.1:8787/ws?x=1#frag", true, false, "127.0.0.1", "8787", "/ws?x=1"},
      {"WS://[::1]:9/", true, false, "::1", "9", "/"},
      {"ws://host", true, false, "host", "80", "/"},
      {"ws://host?q", true, false, "host", "80", "/?q"},
      {"http://host/ws", false},
      {"ws://:80/", false},
      {"ws://host:99999/", false},
      {"ws://user@host/", false},
      {"host/ws", false},
  };
  for (const auto& c : cases) {
    auto u = ParseWsURL(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u->secure, c.secure) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

}  // namespace
}  // namespace vantrel::signaling
