// Encoding and lenient decoding of the signaling envelope and its payloads.
#include "signaling/messages.h"

#include <cctype>

#include "common/strings.h"

namespace vantrel::signaling {

namespace {

// Only the four JSON whitespace characters count; unlike std::isspace, form feed and vertical tab
// are not skipped.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void SkipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
}

// Moves i past the JSON string that starts at s[i] (an opening quote).
void SkipString(std::string_view s, size_t& i) {
  // Steps over the opening quote. A backslash makes the loop skip the character after it, so an
  // escaped quote does not end the string.
  ++i;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      return;
    }
  }
}

// Moves i past the JSON value that starts at s[i].
void SkipValue(std::string_view s, size_t& i) {
  // Strings, objects and arrays are skipped by their structure. Any other value (number, true,
  // false, null) ends at the next comma, closing bracket or whitespace.
  if (i >= s.size()) return;
  if (s[i] == '"') {
    SkipString(s, i);
    return;
  }
  if (s[i] == '{' || s[i] == '[') {
    // depth counts both bracket kinds together, which suffices for text already known to be JSON.
    // Strings are skipped whole so brackets inside them are not counted. For {"a":[1,"]"]} depth
    // reaches 2 at '[' and the loop returns after the last '}' at depth 0.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        SkipString(s, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return;
      }
    }
    return;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
}

// Escapes s by serializing it as a JSON string, so a type or room id containing quotes still
// yields valid JSON.
std::string JsonString(std::string_view s) {
  return ToText(Json(std::string(s)));
}

}  // namespace

// Walks the top-level members in order without building a tree and keeps the last match. The
// result views into s, so it lives only as long as s. At the first character that does not fit, it
// returns what it has found so far.
std::optional<std::string_view> RawMember(std::string_view s, std::string_view key) {
  size_t i = 0;
  SkipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  for (;;) {
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return found;
    size_t key_start = i;
    SkipString(s, i);
    std::string_view raw_key = s.substr(key_start, i - key_start);
    bool match;
    if (raw_key.find('\\') == std::string_view::npos) {
      match = raw_key.substr(1, raw_key.size() - 2) == key;
    } else {
      auto decoded = ParseJson(raw_key);
      match = decoded && decoded->is_string() && decoded->get<std::string>() == key;
    }
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return found;
    ++i;
    SkipSpace(s, i);
    size_t value_start = i;
    SkipValue(s, i);
    if (match) found = s.substr(value_start, i - value_start);
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != ',') return found;
    ++i;
  }
}

// The trimmed text is both what is checked and what is appended, so surrounding whitespace never
// reaches the line. Whitespace-only Data fails, because its trimmed text is empty and not JSON.
Result<std::string> EncodeMessage(const Message& m) {
  std::string_view data = TrimSpace(m.Data);
  if (!m.Data.empty() && !Json::accept(data)) {
    // Report where the text stops being JSON, as a parser would.
    try {
      Json parsed = Json::parse(data);
      (void)parsed;
    } catch (const Json::exception& e) {
      return Fail(Sprintf("invalid JSON data: %s", e.what()));
    }
    return Fail("invalid JSON data");
  }
  std::string out = "{\"type\":" + JsonString(m.Type) + ",\"roomId\":" + JsonString(m.RoomID);
  if (!data.empty()) {
    out += ",\"data\":";
    out.append(data);
  }
  out += "}\n";
  return out;
}

// The parsed tree checks the frame and decides whether data is present and not null. RawMember
// then copies the member's exact text from the frame, keeping numbers and escapes as sent. ToText
// of the parsed value is used only when RawMember finds nothing.
Result<Message> DecodeMessage(std::string_view frame) {
  auto obj = ParseJson(frame);
  if (!obj) return Fail("not JSON");
  if (!obj->is_object()) return Fail("not a JSON object");
  Message m;
  FieldReader r(*obj);
  r.Get("type", m.Type).Get("roomId", m.RoomID);
  if (!r.ok()) return Fail("envelope member of the wrong type");
  auto it = obj->find("data");
  if (it != obj->end() && !it->is_null()) {
    auto raw = RawMember(frame, "data");
    m.Data = raw ? std::string(*raw) : ToText(*it);
  }
  return m;
}

Json ToJson(const SessionDescription& d) {
  return Json{{"sdp", d.sdp}, {"type", d.type}};
}

std::optional<SessionDescription> DecodeSessionDescription(std::string_view text) {
  auto obj = DecodeObject(text);
  if (!obj) return std::nullopt;
  SessionDescription d;
  if (!FieldReader(*obj).Get("type", d.type).Get("sdp", d.sdp).ok()) return std::nullopt;
  return d;
}

Json ToJson(const IceCandidate& c) {
  Json j{{"candidate", c.candidate}, {"sdpMid", c.sdpMid}, {"sdpMLineIndex", c.sdpMLineIndex}};
  // usernameFragment is always written, as null when unset, never omitted.
  j["usernameFragment"] = c.usernameFragment ? Json(*c.usernameFragment) : Json(nullptr);
  return j;
}

std::optional<IceCandidate> DecodeIceCandidate(std::string_view text) {
  auto obj = DecodeObject(text);
  if (!obj) return std::nullopt;
  IceCandidate c;
  std::string ufrag;
  FieldReader r(*obj);
  r.Get("candidate", c.candidate)
      .Get("sdpMid", c.sdpMid)
      .Get("sdpMLineIndex", c.sdpMLineIndex)
      .Get("usernameFragment", ufrag);
  if (!r.ok()) return std::nullopt;
  auto it = obj->find("usernameFragment");
  // Only a string value sets usernameFragment; a missing or non-string member leaves it nullopt
  // even though ufrag was read.
  if (it != obj->end() && it->is_string()) c.usernameFragment = ufrag;
  return c;
}

Json ToJson(const Connector& c) {
  return Json{
      {"id", c.id}, {"linkedUser", c.linkedUser}, {"name", c.name}, {"platform", c.platform}};
}

std::optional<Json> JoinRoomData(const std::optional<Connector>& connector, std::string_view pin) {
  // With neither a connector nor a PIN there is no data member at all, rather than an empty
  // object.
  if (!connector && pin.empty()) return std::nullopt;
  Json data = Json::object();
  if (connector) data["connector"] = ToJson(*connector);
  if (!pin.empty()) data["pin"] = std::string(pin);
  return data;
}

Json RegisterSessionData(std::string_view connectorId, std::string_view secret,
                         std::string_view roomId, std::string_view pin) {
  return Json{{"connectorId", connectorId}, {"pin", pin}, {"roomId", roomId}, {"secret", secret}};
}

Json UnlinkConnectorData(std::string_view connectorId, std::string_view secret) {
  return Json{{"connectorId", connectorId}, {"secret", secret}};
}

Json GuestEventData(std::string_view sessionId, std::string_view event) {
  return Json{{"event", event}, {"sessionId", sessionId}};
}

Json ToJson(const IceServer& s) {
  return Json{{"credential", s.credential}, {"urls", s.urls}, {"username", s.username}};
}

// All or nothing: a missing list, or a single malformed entry, returns an empty server list
// instead of the valid entries.
TurnCredentials DecodeTurnCredentials(std::string_view frame) {
  TurnCredentials out;
  auto obj = DecodeObject(frame);
  if (!obj) return out;
  auto it = obj->find("iceServers");
  if (it == obj->end() || !it->is_array()) return out;
  std::vector<IceServer> servers;
  for (const auto& e : *it) {
    if (!e.is_object()) return out;
    IceServer s;
    if (!FieldReader(e)
             .Get("urls", s.urls)
             .Get("username", s.username)
             .Get("credential", s.credential)
             .ok())
      return out;
    servers.push_back(std::move(s));
  }
  out.iceServers = std::move(servers);
  return out;
}

std::optional<LinkEstablished> DecodeLinkEstablished(std::string_view frame) {
  auto obj = DecodeObject(frame);
  if (!obj) return std::nullopt;
  LinkEstablished l;
  if (!FieldReader(*obj).Get("secret", l.secret).Get("userId", l.userId).Get("email", l.email).ok())
    return std::nullopt;
  return l;
}

std::optional<SessionRegistered> DecodeSessionRegistered(std::string_view frame) {
  auto obj = DecodeObject(frame);
  if (!obj) return std::nullopt;
  SessionRegistered s;
  if (!FieldReader(*obj).Get("ok", s.ok).Get("invalid", s.invalid).ok()) return std::nullopt;
  return s;
}

std::optional<GuestJoinRequest> DecodeGuestJoinRequest(std::string_view frame) {
  auto obj = DecodeObject(frame);
  if (!obj) return std::nullopt;
  GuestJoinRequest g;
  FieldReader r(*obj);
  r.Get("sessionId", g.sessionId)
      .Get("guestRoom", g.guestRoom)
      .Get("ports", g.ports)
      .Get("inviteId", g.inviteId)
      .Get("inviteName", g.inviteName)
      .Get("guestName", g.guestName)
      .Get("expiresAt", g.expiresAt);
  if (!r.ok()) return std::nullopt;
  return g;
}

std::optional<KickGuest> DecodeKickGuest(std::string_view frame) {
  auto obj = DecodeObject(frame);
  if (!obj) return std::nullopt;
  KickGuest k;
  if (!FieldReader(*obj).Get("sessionIds", k.sessionIds).ok()) return std::nullopt;
  return k;
}

}  // namespace vantrel::signaling
