// The envelope codec and the payload decoders: exact wire text out, lenient
// reading in, raw `data` preserved byte for byte.
#include "signaling/messages.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "signaling/settings.h"

namespace vantrel::signaling {
namespace {

// Each case gives a frame and whether decoding must succeed; the failing cases give only those two
// fields, so their type, room and data pointers are null and are never read.
TEST(DecodeMessage, Table) {
  struct Case {
    const char* frame;
    bool ok;
    const char* type;
    const char* room;
    const char* data;
  } cases[] = {
      {R"({"type":"sdp-offer","roomId":"qor-1","data":{"sdp":"v=0","type":"offer"}})", true,
       "sdp-offer", "qor-1", R"({"sdp":"v=0","type":"offer"})"},
      // the data text is kept as sent: spacing, key order, escapes, big numbers
      {R"({ "data" : [1, {"b":2,"a":"\"}"}] , "type":"x"})", true, "x", "",
       R"([1, {"b":2,"a":"\"}"}])"},
      {R"({"type":"x","data":12345678901234567890123})", true, "x", "", "12345678901234567890123"},
      {R"({"type":"x","data":null})", true, "x", "", ""},
      {R"({"type":"x","data":1,"data":"second"})", true, "x", "", R"("second")"},
      {R"({"t\u0079pe":"x","d\u0061ta":true})", true, "x", "", "true"},
      {R"({"type":"x","extra":{"data":5}})", true, "x", "", ""},
      {R"({})", true, "", "", ""},
      {R"({"type":null})", true, "", "", ""},
      {R"(null)", false},
      {R"("peer-joined")", false},
      {R"([{"type":"x"}])", false},
      {R"({"type":1})", false},
      {R"({"type":"x","roomId":[]})", false},
      {R"({"type":"x")", false},
      {"", false},
  };
  // ASSERT stops the test at the first wrong success or failure, because a wrong success would
  // leave the rest of the checks reading an empty optional.
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.frame);
    ASSERT_EQ(m.has_value(), c.ok) << c.frame;
    // This skip must come before the comparisons, since a failing case's expected strings are null
    // pointers.
    if (!c.ok) continue;
    EXPECT_EQ(m->Type, c.type) << c.frame;
    EXPECT_EQ(m->RoomID, c.room) << c.frame;
    EXPECT_EQ(m->Data, c.data) << c.frame;
  }
}

// The expected text shows the field order type, roomId, data: roomId is escaped as a JSON string,
// while Data is inserted as raw JSON with no quoting, and a newline ends the frame.
TEST(EncodeMessage, RoundTripsAndEscapes) {
  Message m{"ice-candidate", "qor-\"1\"", R"({"candidate":"candidate:1 1 udp"})"};
  auto text = EncodeMessage(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"type":"ice-candidate","roomId":"qor-\"1\"","data":{"candidate":"candidate:1 1 udp"}})"
      "\n");
  // Decoding the encoded text must give back the same Data text, because the decoder keeps `data`
  // byte for byte.
  auto back = DecodeMessage(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type, m.Type);
  EXPECT_EQ(back->RoomID, m.RoomID);
  EXPECT_EQ(back->Data, m.Data);
  // An empty Data leaves the `data` key out entirely instead of writing null or "".
  EXPECT_EQ(*EncodeMessage({"get-turn", "r", ""}), "{\"type\":\"get-turn\",\"roomId\":\"r\"}\n");
  // Data that is not one complete JSON value, such as "{" or only spaces, makes encoding fail
  // instead of producing a broken frame.
  EXPECT_FALSE(EncodeMessage({"x", "r", "{"}));
  EXPECT_FALSE(EncodeMessage({"x", "r", "  "}));
}

// The payload decoders ignore unknown keys, such as `extra`, and accept null for optional fields.
TEST(Payloads, LenientDecoding) {
  auto turn = DecodeTurnCredentials(
      R"({"type":"turn-credentials","iceServers":[{"urls":["turn:a:3478","turns:a:5349"],"username":"u","credential":"c"},{"urls":null}],"extra":1})");
  // The second server, whose urls is null, still counts as an entry, with an empty url list.
  ASSERT_EQ(turn.iceServers.size(), 2u);
  EXPECT_EQ(turn.iceServers[0].urls, (std::vector<std::string>{"turn:a:3478", "turns:a:5349"}));
  EXPECT_EQ(turn.iceServers[0].credential, "c");
  EXPECT_TRUE(turn.iceServers[1].urls.empty());
  // Undecodable credentials count as an empty list.
  EXPECT_TRUE(DecodeTurnCredentials(R"({"iceServers":[{"urls":"turn:a"}]})").iceServers.empty());
  // Text that is not JSON also gives an empty list instead of an error.
  EXPECT_TRUE(DecodeTurnCredentials("garbage").iceServers.empty());

  // `ok` inside `data` is not at the top level: neither ok nor invalid.
  auto reg = DecodeSessionRegistered(R"({"type":"session-registered","data":{"ok":true}})");
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->ok);
  EXPECT_FALSE(reg->invalid);
  // A top-level `ok` of the wrong type makes the whole payload invalid, so the decoder returns
  // nothing.
  EXPECT_FALSE(DecodeSessionRegistered(R"({"ok":"yes"})"));

  auto guest = DecodeGuestJoinRequest(
      R"({"sessionId":"s","guestRoom":"g","ports":[3000,8080],"expiresAt":""})");
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->ports, (std::vector<int64_t>{3000, 8080}));
  EXPECT_EQ(guest->guestRoom, "g");
  // Ports given as strings are rejected, not converted.
  EXPECT_FALSE(DecodeGuestJoinRequest(R"({"ports":["3000"]})"));

  auto kick = DecodeKickGuest(R"({"sessionIds":["a","b"]})");
  ASSERT_TRUE(kick);
  EXPECT_EQ(kick->sessionIds.size(), 2u);

  // A null usernameFragment decodes to an empty optional, and ToJson writes it back as an explicit
  // null.
  auto cand = DecodeIceCandidate(
      R"({"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})");
  ASSERT_TRUE(cand);
  EXPECT_FALSE(cand->usernameFragment);
  // Keys come out in sorted byte order, so sdpMLineIndex precedes sdpMid.
  EXPECT_EQ(
      ToText(ToJson(*cand)),
      R"({"candidate":"candidate:1","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null})");
}

// The connector object is written with its keys sorted, and an empty linkedUser is still written
// as "".
TEST(Payloads, JoinRoomDataCarriesConnectorAndPin) {
  Connector c{"0123456789abcdef0123456789abcdef", "desk", "linux", ""};
  EXPECT_EQ(
      ToText(*JoinRoomData(c, "0420")),
      R"({"connector":{"id":"0123456789abcdef0123456789abcdef","linkedUser":"","name":"desk","platform":"linux"},"pin":"0420"})");
  // Without a connector, only the pin is sent; with neither a connector nor a pin there is no
  // payload at all.
  EXPECT_EQ(ToText(*JoinRoomData(std::nullopt, "0420")), R"({"pin":"0420"})");
  EXPECT_FALSE(JoinRoomData(std::nullopt, ""));
}

// The environment value is trimmed of surrounding whitespace, and a value that is only whitespace
// falls back to the built-in URL.
TEST(SignalingURL, EnvironmentOverridesTheBuiltInValue) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, VANTREL_DEFAULT_SIGNALING_URL},
      {"ws://127.0.0.1:8787/ws", "ws://127.0.0.1:8787/ws"},
      {"  wss://other.example/ws \n", "wss://other.example/ws"},
      {"   ", VANTREL_DEFAULT_SIGNALING_URL},
  };
  for (const auto& c : cases) {
    if (c.env) {
      // The third argument, 1, overwrites the value left by the previous case.
      setenv(kSignalingURLEnv, c.env, 1);
    } else {
      unsetenv(kSignalingURLEnv);
    }
    EXPECT_EQ(SignalingURL(), c.want) << (c.env ? c.env : "(unset)");
  }
  // Unset again so that later tests in the process see the built-in URL.
  unsetenv(kSignalingURLEnv);
  EXPECT_TRUE(std::string(VANTREL_DEFAULT_SIGNALING_URL).starts_with("wss://"));
}

}  // namespace
}  // namespace vantrel::signaling
