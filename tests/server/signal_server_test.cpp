// The reference signaling server end to end: the agent's real signaling
// client, the server and a stand-in phone, all on 127.0.0.1.
#include "server/signal_server.h"

#include <gtest/gtest.h>

#include "common/tasks.h"
#include "server/server_fixture.h"
#include "support/log_capture.h"
#include "signaling/messages.h"

namespace vantrel::testing {
namespace {

using server::PhoneClient;

// Reads the next message and checks its type (and message, for errors).
::testing::AssertionResult Expect(PhoneClient& p, const std::string& type,
                                  const std::string& message = "") {
  auto j = p.ReadJson();
  if (!j) return ::testing::AssertionFailure() << "no message: " << j.error().message();
  if (j->value("type", "") != type)
    return ::testing::AssertionFailure() << "got " << j->dump() << ", want type " << type;
  if (!message.empty() && j->value("message", "") != message)
    return ::testing::AssertionFailure() << "got " << j->dump() << ", want message " << message;
  return ::testing::AssertionSuccess();
}

// The server closes a refused client after the error message.
::testing::AssertionResult ClosedAfterwards(PhoneClient& p) {
  auto more = p.Read();
  if (more) return ::testing::AssertionFailure() << "still open, got " << *more;
  return ::testing::AssertionSuccess();
}

class SignalServerTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(WaitForTasks(20s)); }
};

TEST_F(SignalServerTest, PairingRelaysBothWays) {
  ServerUnderTest srv;
  Agent agent(srv.URL(), "qor-10001", "4321");
  ASSERT_TRUE(agent.client->Connect(NewContext()));

  auto phone = srv.Phone();
  ASSERT_TRUE(phone->Join("qor-10001", "4321"));
  ASSERT_TRUE(Expect(*phone, "joined"));
  EXPECT_EQ(agent.Next(), "OnPeerJoin|");

  // Relay credentials: members at the top level, an empty list for now.
  ASSERT_TRUE(agent.client->Send("get-turn"));
  auto turn = agent.Next();
  ASSERT_TRUE(turn);
  ASSERT_TRUE(turn->starts_with("OnTurnCredentials|"));
  auto frame = DecodeObject(turn->substr(turn->find('|') + 1));
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["iceServers"], Json::array());
  EXPECT_EQ((*frame)["roomId"], "qor-10001");
  EXPECT_FALSE(frame->contains("data"));

  // Offer and candidates from the phone reach the agent's data slots intact.
  const std::string offer = R"({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"})";
  const std::string cand =
      R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})";
  ASSERT_TRUE(phone->Send("sdp-offer", "qor-10001", offer));
  ASSERT_TRUE(phone->Send("ice-candidate", "qor-10001", cand));
  EXPECT_EQ(agent.Next(), "OnOffer|" + offer);
  EXPECT_EQ(agent.Next(), "OnCandidate|" + cand);

  // Answer and candidates from the agent reach the phone in `data`.
  ASSERT_TRUE(
      agent.client->Send("sdp-answer", signaling::RawJson{R"({"type":"answer","sdp":"v=0"})"}));
  ASSERT_TRUE(agent.client->Send("ice-candidate", Json{{"candidate", "candidate:2"}}));
  auto answer = phone->ReadJson();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"], "sdp-answer");
  EXPECT_EQ((*answer)["data"], Json({{"type", "answer"}, {"sdp", "v=0"}}));
  auto theirs = phone->ReadJson();
  ASSERT_TRUE(theirs);
  EXPECT_EQ((*theirs)["type"], "ice-candidate");
  EXPECT_EQ((*theirs)["data"]["candidate"], "candidate:2");

  // The phone may ask for relay credentials too.
  ASSERT_TRUE(phone->Send("get-turn", "qor-10001"));
  ASSERT_TRUE(Expect(*phone, "turn-credentials"));

  // Secrets sent by the agent go nowhere (and to no log line).
  LogCapture log;
  ASSERT_TRUE(agent.client->Send(
      "register-session", signaling::RegisterSessionData("c1", "top-secret", "qor-10001", "4321")));
  // "end-session" from the phone reaches the owner without a payload.
  ASSERT_TRUE(phone->Send("end-session", "qor-10001"));
  EXPECT_EQ(agent.Next(), "OnEndSession|");
  ASSERT_TRUE(log.WaitFor("ignoring register-session"));
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("top-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("4321"), std::string::npos) << line;
  }
}

TEST_F(SignalServerTest, PinGateRefusesAndLocksAfterFiveWrongPins) {
  ServerUnderTest srv;
  Agent agent(srv.URL(), "qor-20002", "0420");
  ASSERT_TRUE(agent.client->Connect(NewContext()));

  struct Attempt {
    std::string room;
    std::string pin;
    std::string error;  // empty: admitted
  } attempts[] = {
      {"qor-99999", "0420", "room not found"},
      {"qor-20002", "", "wrong pin"},
      {"qor-20002", "0421", "wrong pin"},
      {"qor-20002", "420", "wrong pin"},
      {"qor-20002", "04200", "wrong pin"},
      {"qor-20002", "0420", ""},  // a right PIN in between is admitted
      {"qor-20002", "9999", "wrong pin"},
      {"qor-20002", "0420", "room locked"},  // five wrong: nobody gets in
      {"qor-20002", "1234", "room locked"},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.room + " pin " + a.pin);
    auto phone = srv.Phone();
    ASSERT_TRUE(phone->Join(a.room, a.pin));
    if (a.error.empty()) {
      ASSERT_TRUE(Expect(*phone, "joined"));
      EXPECT_EQ(agent.Next(), "OnPeerJoin|");
    } else {
      ASSERT_TRUE(Expect(*phone, "error", a.error));
      EXPECT_TRUE(ClosedAfterwards(*phone));
    }
  }
  // The agent heard of the one admitted phone only.
  EXPECT_FALSE(agent.Next(200ms));

  // Rotation gives a fresh room with a fresh PIN, which admits again.
  Agent rotated(srv.URL(), "qor-20003", "7777");
  ASSERT_TRUE(rotated.client->Connect(NewContext()));
  auto phone = srv.Phone();
  ASSERT_TRUE(phone->Join("qor-20003", "7777"));
  ASSERT_TRUE(Expect(*phone, "joined"));
}

TEST_F(SignalServerTest, RoomOwnershipNeedsThePin) {
  ServerUnderTest srv;
  Agent agent(srv.URL(), "qor-30003", "1111");
  ASSERT_TRUE(agent.client->Connect(NewContext()));
  auto phone = srv.Phone();
  ASSERT_TRUE(phone->Join("qor-30003", "1111"));
  ASSERT_TRUE(Expect(*phone, "joined"));
  ASSERT_EQ(agent.Next(), "OnPeerJoin|");

  // A stranger claiming the room as its owner is refused.
  auto stranger = srv.Phone();
  ASSERT_TRUE(stranger->Send("join-room", "qor-30003", R"({"pin":"2222"})"));
  ASSERT_TRUE(Expect(*stranger, "error", "room is taken"));
  EXPECT_TRUE(ClosedAfterwards(*stranger));
  // An owner without a PIN makes a room no phone can enter.
  auto nopin = srv.Phone();
  ASSERT_TRUE(nopin->Send("join-room", "qor-30004"));
  auto phone2 = srv.Phone();
  ASSERT_TRUE(phone2->Join("qor-30004", ""));
  ASSERT_TRUE(Expect(*phone2, "error", "room does not admit phones"));

  // The agent coming back (same room, same PIN) takes over its room, and
  // both sides hear of it.
  Agent again(srv.URL(), "qor-30003", "1111");
  ASSERT_TRUE(again.client->Connect(NewContext()));
  EXPECT_EQ(again.Next(), "OnPeerJoin|");
  ASSERT_TRUE(Expect(*phone, "owner-joined"));
  ASSERT_TRUE(phone->Send("sdp-offer", "qor-30003", R"({"type":"offer","sdp":"x"})"));
  EXPECT_EQ(again.Next(), R"(OnOffer|{"type":"offer","sdp":"x"})");
  EXPECT_FALSE(agent.Next(200ms));  // the replaced connection hears nothing more
}

TEST_F(SignalServerTest, MalformedInputIsDroppedAndSurvived) {
  server::ServerOptions o;
  o.limits.maxMessageBytes = 4096;
  ServerUnderTest srv(o);
  LogCapture log;
  Agent agent(srv.URL(), "qor-40004", "5555");
  ASSERT_TRUE(agent.client->Connect(NewContext()));
  auto phone = srv.Phone();
  ASSERT_TRUE(phone->Join("qor-40004", "5555"));
  ASSERT_TRUE(Expect(*phone, "joined"));
  ASSERT_EQ(agent.Next(), "OnPeerJoin|");

  const std::string bad[] = {
      "not json",
      "[1,2,3]",
      R"({"type":5})",
      "",
      R"({"type":"sdp-offer","roomId":{}})",
      R"({"type":"nonsense"})",
      R"({"type":"join-room","roomId":"qor-40004"})",
  };
  for (const auto& b : bad) ASSERT_TRUE(phone->SendText(b)) << b;
  ASSERT_TRUE(phone->SendBinary(R"({"type":"sdp-offer","data":{}})"));
  // Still relaying for this phone after all of that.
  ASSERT_TRUE(phone->Send("sdp-offer", "qor-40004", R"({"n":1})"));
  EXPECT_EQ(agent.Next(), R"(OnOffer|{"n":1})");
  EXPECT_GE(log.Count("dropping malformed message"), 4);
  EXPECT_EQ(log.Count("dropping a binary message"), 1);

  // Bad joins are refused with an error.
  struct BadJoin {
    std::string frame;
    std::string error;
  } joins[] = {
      {R"({"type":"join-room","roomId":""})", "invalid room id"},
      {R"({"type":"join-room","roomId":"a b"})", "invalid room id"},
      {R"({"type":"join-room","roomId":")" + std::string(100, 'x') + "\"}", "invalid room id"},
      {R"({"type":"join-room","roomId":"qor-1","data":{"pin":7}})", "malformed join-room"},
      {R"({"type":"join-room","roomId":"qor-1","data":{"role":"admin"}})", "unknown role"},
  };
  for (const auto& j : joins) {
    auto p = srv.Phone();
    ASSERT_TRUE(p->SendText(j.frame));
    EXPECT_TRUE(Expect(*p, "error", j.error)) << j.frame;
  }

  // A message over the limit, and a text frame that is not UTF-8 (which
  // WebSocket forbids), end that connection only.
  auto big = srv.Phone();
  ASSERT_TRUE(big->SendText(std::string(8192, ' ')));
  EXPECT_TRUE(ClosedAfterwards(*big));
  auto garbled = srv.Phone();
  ASSERT_TRUE(garbled->SendText(std::string("\xff\xfe{\"type\":", 10)));
  EXPECT_TRUE(ClosedAfterwards(*garbled));
  ASSERT_TRUE(phone->Send("ice-candidate", "qor-40004", R"({"n":2})"));
  EXPECT_EQ(agent.Next(), R"(OnCandidate|{"n":2})");
}

TEST_F(SignalServerTest, TimeOutsAndPerAddressLimit) {
  server::ServerOptions o;
  o.limits.handshakeTimeout = 300ms;
  o.limits.joinTimeout = 300ms;
  o.limits.idleTimeout = 400ms;
  o.limits.maxClientsPerAddress = 4;
  ServerUnderTest srv(o);

  // No upgrade request at all; an upgrade but no join-room; joined but deaf
  // to pings. Each is closed by the server.
  RawConnection silent(srv.server->Port());
  RawConnection neverJoins(srv.server->Port());
  ASSERT_TRUE(neverJoins.Upgrade());
  EXPECT_TRUE(silent.ClosedByPeerWithin(10s));
  EXPECT_TRUE(neverJoins.ClosedByPeerWithin(10s));

  // A live agent answers the pings and stays well past the idle time-out.
  LogCapture log;
  Agent agent(srv.URL(), "qor-50005", "2468");
  ASSERT_TRUE(agent.client->Connect(NewContext()));
  RawConnection deaf(srv.server->Port());
  ASSERT_TRUE(deaf.Upgrade());
  // A masked client text frame carrying an owner join for another room.
  std::string join = R"({"type":"join-room","roomId":"qor-50006","data":{"pin":"1"}})";
  std::string frame = "\x81";
  frame += static_cast<char>(0x80 | join.size());
  frame += std::string(4, '\0');  // zero mask
  frame += join;
  ASSERT_TRUE(deaf.Write(frame));
  EXPECT_TRUE(deaf.ClosedByPeerWithin(10s));
  auto phone = srv.Phone();
  ASSERT_TRUE(phone->Join("qor-50005", "2468"));
  ASSERT_TRUE(Expect(*phone, "joined"));
  EXPECT_EQ(agent.Next(), "OnPeerJoin|");
  EXPECT_EQ(log.Count("Signaling read error"), 0);

  // Per address: the agent and the phone hold two of four places.
  std::vector<std::unique_ptr<PhoneClient>> extra;
  for (int i = 0; i < 2; ++i) extra.push_back(srv.Phone());
  auto refused = PhoneClient::Dial("127.0.0.1", srv.server->Port());
  EXPECT_FALSE(refused);
  // A place that frees up is available again.
  extra.pop_back();
  bool admitted = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !admitted && std::chrono::steady_clock::now() < until;)
    admitted = PhoneClient::Dial("127.0.0.1", srv.server->Port()).has_value();
  EXPECT_TRUE(admitted);
}

TEST_F(SignalServerTest, TurnProviderFillsTheCredentials) {
  server::ServerOptions o;
  o.turnServers = [](const std::string& room) {
    return Json::array(
        {{{"urls", {"turn:127.0.0.1:3478"}}, {"username", room}, {"credential", "c"}}});
  };
  ServerUnderTest srv(o);
  Agent agent(srv.URL(), "qor-60006", "1357");
  ASSERT_TRUE(agent.client->Connect(NewContext()));
  ASSERT_TRUE(agent.client->Send("get-turn"));
  auto turn = agent.Next();
  ASSERT_TRUE(turn && turn->starts_with("OnTurnCredentials|"));
  auto creds = signaling::DecodeTurnCredentials(turn->substr(turn->find('|') + 1));
  ASSERT_EQ(creds.iceServers.size(), 1u);
  EXPECT_EQ(creds.iceServers[0].username, "qor-60006");
  EXPECT_EQ(creds.iceServers[0].urls, std::vector<std::string>{"turn:127.0.0.1:3478"});
}

TEST_F(SignalServerTest, OtherPathsAreNotTheWebSocketEndpoint) {
  ServerUnderTest srv;
  EXPECT_FALSE(PhoneClient::Dial("127.0.0.1", srv.server->Port(), "/"));
  EXPECT_FALSE(PhoneClient::Dial("127.0.0.1", srv.server->Port(), "/wss"));
  EXPECT_TRUE(PhoneClient::Dial("127.0.0.1", srv.server->Port(), "/ws?v=1"));
}

}  // namespace
}  // namespace vantrel::testing
