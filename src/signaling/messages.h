// The signaling protocol in one place: the envelope every WebSocket text
// message carries, the message types in both directions and the JSON shapes
// of their payloads. The client only frames and dispatches; what a message
// means belongs to whoever handles it.
//
// Placement of payloads: everything the agent sends carries its payload in
// `data`. Of what it receives, only "sdp-offer", "sdp-answer" and
// "ice-candidate" carry theirs in `data`; every other incoming message has its
// members at the top level of the envelope, beside `type` and `roomId`.
// Threads: plain values and pure functions, usable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vantrel::signaling {

// Message types. Comparison is exact and case-sensitive.
namespace type {
// Sent by the agent.
inline constexpr std::string_view kJoinRoom = "join-room";
inline constexpr std::string_view kRegisterSession = "register-session";
inline constexpr std::string_view kUnlinkConnector = "unlink-connector";
inline constexpr std::string_view kGetTurn = "get-turn";
inline constexpr std::string_view kGuestEvent = "guest-event";
// Both ways: the phone offers, the agent answers, both trickle candidates.
inline constexpr std::string_view kSdpOffer = "sdp-offer";
inline constexpr std::string_view kSdpAnswer = "sdp-answer";
inline constexpr std::string_view kIceCandidate = "ice-candidate";
// Received by the agent.
inline constexpr std::string_view kPeerJoined = "peer-joined";
inline constexpr std::string_view kEndSession = "end-session";
inline constexpr std::string_view kTurnCredentials = "turn-credentials";
inline constexpr std::string_view kLinkEstablished = "link-established";
inline constexpr std::string_view kSessionRegistered = "session-registered";
inline constexpr std::string_view kGuestJoinRequest = "guest-join-request";
inline constexpr std::string_view kKickGuest = "kick-guest";
// Sent by the reference server to a phone it refuses.
inline constexpr std::string_view kError = "error";
}  // namespace type

// Message is the envelope {type, roomId, data}. Data is the raw JSON text of
// the `data` member, empty when the member is absent.
struct Message {
  std::string Type;
  std::string RoomID;
  std::string Data;
};

// EncodeMessage writes the envelope as one line: the JSON object with `type`,
// `roomId` and, when Data is not empty, `data`, then a line feed. Data must
// already be valid JSON; it is written unchanged apart from surrounding
// whitespace, and anything else is an error and nothing is produced.
Result<std::string> EncodeMessage(const Message& m);

// DecodeMessage reads a received frame leniently: a JSON object whose `type`
// and `roomId`, when present and not null, are strings. Anything else fails.
// Data is the exact text of the `data` member (empty when missing or null).
Result<Message> DecodeMessage(std::string_view frame);

// RawMember finds the text of a top-level member of a JSON object; the text
// must already be known to be valid JSON. Later duplicates win, as in the
// decoders.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view key);

// --- Shared payload shapes -------------------------------------------------

// Session description {type: "offer"|"answer", sdp}.
struct SessionDescription {
  std::string type;
  std::string sdp;
};
Json ToJson(const SessionDescription& d);
std::optional<SessionDescription> DecodeSessionDescription(std::string_view text);

// ICE candidate-init {candidate, sdpMid, sdpMLineIndex, usernameFragment|null}.
struct IceCandidate {
  std::string candidate;
  std::string sdpMid;
  int sdpMLineIndex = 0;
  std::optional<std::string> usernameFragment;
};
Json ToJson(const IceCandidate& c);
std::optional<IceCandidate> DecodeIceCandidate(std::string_view text);

// The agent's self-description inside "join-room".
struct Connector {
  std::string id;          // 32 lower-case hex characters
  std::string name;        // host name without a trailing ".local"
  std::string platform;    // "windows", "linux" or "macos"
  std::string linkedUser;  // the linked account's user id, or empty
};
Json ToJson(const Connector& c);

// --- Payloads the agent sends (in `data`) ----------------------------------

// JoinRoomData builds the `data` of "join-room": {connector} when the link
// store is open and, beside it, the current PIN, which lets the server admit
// only a phone that scanned this computer's pairing code. nullopt when there
// is nothing to send (a guest's client).
std::optional<Json> JoinRoomData(const std::optional<Connector>& connector, std::string_view pin);

// "register-session": {connectorId, secret, roomId, pin}.
Json RegisterSessionData(std::string_view connectorId, std::string_view secret,
                         std::string_view roomId, std::string_view pin);

// "unlink-connector": {connectorId, secret}.
Json UnlinkConnectorData(std::string_view connectorId, std::string_view secret);

// "guest-event": {sessionId, event: "joined"|"left"}.
Json GuestEventData(std::string_view sessionId, std::string_view event);

// --- Payloads the agent receives (top level of the frame) ------------------

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};
Json ToJson(const IceServer& s);

struct TurnCredentials {
  std::vector<IceServer> iceServers;
};
// An undecodable frame counts as an empty server list; the caller then keeps
// the servers it has.
TurnCredentials DecodeTurnCredentials(std::string_view frame);

struct LinkEstablished {
  std::string secret;
  std::string userId;
  std::string email;
};
std::optional<LinkEstablished> DecodeLinkEstablished(std::string_view frame);

struct SessionRegistered {
  bool ok = false;
  bool invalid = false;
};
std::optional<SessionRegistered> DecodeSessionRegistered(std::string_view frame);

struct GuestJoinRequest {
  std::string sessionId;
  std::string guestRoom;
  std::vector<int64_t> ports;
  std::string inviteId;
  std::string inviteName;
  std::string guestName;
  std::string expiresAt;  // RFC 3339 or empty
};
std::optional<GuestJoinRequest> DecodeGuestJoinRequest(std::string_view frame);

struct KickGuest {
  std::vector<std::string> sessionIds;
};
std::optional<KickGuest> DecodeKickGuest(std::string_view frame);

}  // namespace vantrel::signaling
