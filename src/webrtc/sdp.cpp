// Offer parsing and answer writing for the data-channel transport. The parser
// is strict where a mistake would make the connection insecure or unusable
// (fingerprint, ICE credentials, setup role) and lenient about everything a
// browser may add that a data channel does not need.
#include "webrtc/sdp.h"

#include <algorithm>
#include <cctype>

#include "common/strings.h"
#include "webrtc/webrtc_limits.h"

namespace vantrel::webrtc {

namespace {

// Splits on LF, drops a trailing CR and skips empty lines. The results are views into sdp, so they
// live only as long as the caller's buffer. For example, "v=0\r\n\r\ns=-" gives "v=0" and "s=-".
std::vector<std::string_view> SplitLines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Only the space character separates fields, and repeated spaces produce no empty fields.
std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts both cases and returns -1 for anything that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Attributes that may appear at session level and be overridden per section.
struct IceDtlsAttrs {
  // An empty field means the attribute did not appear, which lets ParseOffer fill it from the
  // session level. A repeated attribute keeps its last value.
  std::string ufrag, pwd, fp_alg, fp_value, setup;
};

// Returns false for any other name, so the caller can go on to the section-only attributes. A
// fingerprint without exactly two fields gets the algorithm "invalid". That keeps the field
// non-empty, so the session fallback does not replace it, and ParseFingerprintValue later rejects
// it as unsupported.
bool ApplyIceDtlsAttr(std::string_view name, std::string_view value, IceDtlsAttrs& a) {
  if (name == "ice-ufrag") {
    a.ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    a.pwd = std::string(value);
  } else if (name == "fingerprint") {
    auto parts = SplitSpaces(value);
    if (parts.size() != 2) {
      a.fp_alg = "invalid";
      a.fp_value.clear();
    } else {
      a.fp_alg = Lower(parts[0]);
      a.fp_value = std::string(parts[1]);
    }
  } else if (name == "setup") {
    a.setup = Lower(value);
  } else {
    return false;
  }
  return true;
}

// The value must be hex pairs separated by single colons, with exactly as many pairs as the
// algorithm's digest has bytes. "AB:CD" parses to two bytes and so fails for sha-256, which needs
// 32. "ABCD", an odd digit count and a trailing colon are all rejected inside the loop.
Result<std::vector<uint8_t>> ParseFingerprintValue(std::string_view alg, std::string_view value) {
  size_t want = 0;
  if (alg == "sha-256")
    want = 32;
  else if (alg == "sha-384")
    want = 48;
  else if (alg == "sha-512")
    want = 64;
  else
    return Fail(Sprintf("unsupported fingerprint algorithm %s", Quote(alg).c_str()));
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < value.size()) {
    if (i + 2 > value.size()) return Fail("malformed fingerprint");
    int hi = HexValue(value[i]), lo = HexValue(value[i + 1]);
    if (hi < 0 || lo < 0) return Fail("malformed fingerprint");
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
    if (i < value.size()) {
      if (value[i] != ':') return Fail("malformed fingerprint");
      ++i;
      if (i == value.size()) return Fail("malformed fingerprint");
    }
  }
  if (out.size() != want) return Fail("malformed fingerprint");
  return out;
}

// ICE credentials: RFC 8839 ice-char is ALPHA / DIGIT / "+" / "/".
bool IsIceChars(std::string_view s) {
  // This is true for an empty string, but the caller checks the length before calling it.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

}  // namespace

// For example, {0xAB, 0x0C} gives "AB:0C", and an empty digest gives an empty string.
std::string FormatFingerprint(const std::vector<uint8_t>& digest) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Result<RemoteOffer> ParseOffer(std::string_view sdp) {
  // The size limit is checked before any splitting, so an oversized input is never scanned.
  if (sdp.size() > kMaxOfferBytes) return Fail("offer too large");
  auto lines = SplitLines(sdp);
  // The first non-empty line must be exactly "v=0".
  if (lines.empty() || lines[0] != "v=0") return Fail("not an SDP document");

  RemoteOffer offer;
  IceDtlsAttrs session;
  std::vector<IceDtlsAttrs> media;
  // These parallel vectors are indexed like offer.sections, with one entry pushed for each m-line.
  // A value of -1 means the attribute was absent.
  std::vector<std::vector<std::string>> media_candidates;
  std::vector<bool> media_eoc;
  std::vector<int64_t> sctp_ports, max_sizes;

  for (auto line : lines) {
    // Every kept line needs a type letter followed by '='. One bad line fails the whole offer,
    // even one of a type that would be ignored.
    if (line.size() < 2 || line[1] != '=') return Fail("malformed SDP line");
    char type = line[0];
    std::string_view value = line.substr(2);
    if (type == 'm') {
      auto f = SplitSpaces(value);
      if (f.size() < 4) return Fail("malformed m-line");
      SdpMediaSection s;
      s.kind = std::string(f[0]);
      s.proto = std::string(f[2]);
      // An application section counts as a data channel only with a DTLS/SCTP proto and
      // "webrtc-datachannel" as its fourth field.
      s.data_channel = s.kind == "application" &&
                       (f[2] == "UDP/DTLS/SCTP" || f[2] == "TCP/DTLS/SCTP") &&
                       f[3] == "webrtc-datachannel";
      offer.sections.push_back(std::move(s));
      media.emplace_back();
      media_candidates.emplace_back();
      media_eoc.push_back(false);
      sctp_ports.push_back(-1);
      max_sizes.push_back(-1);
      continue;
    }
    if (type != 'a') continue;
    size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    // An attribute without a colon, such as "a=end-of-candidates", gets an empty argument.
    std::string_view arg =
        colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    if (media.empty()) {
      // At session level only the ICE and DTLS attributes are kept, and any others are dropped
      // without error.
      ApplyIceDtlsAttr(name, arg, session);
      continue;
    }
    // Attributes after an m-line belong to the most recent m-line.
    size_t m = media.size() - 1;
    if (ApplyIceDtlsAttr(name, arg, media[m])) continue;
    if (name == "mid") {
      offer.sections[m].mid = std::string(arg);
    } else if (name == "sctp-port") {
      int64_t v = 0;
      if (!ParseInt(arg, v) || v < 1 || v > 65535) return Fail("malformed a=sctp-port");
      sctp_ports[m] = v;
    } else if (name == "max-message-size") {
      int64_t v = 0;
      if (!ParseInt(arg, v) || v < 0) return Fail("malformed a=max-message-size");
      max_sizes[m] = v;
    } else if (name == "candidate") {
      // The whole value, including the "candidate:" prefix, is stored. Candidates beyond the limit
      // are dropped without an error.
      if (media_candidates[m].size() < kMaxRemoteCandidates)
        media_candidates[m].push_back(std::string(value));
    } else if (name == "end-of-candidates") {
      media_eoc[m] = true;
    }
  }

  // The first data-channel section wins. Any later one is answered by WriteAnswer as a rejected
  // section.
  auto it = std::find_if(offer.sections.begin(), offer.sections.end(),
                         [](const SdpMediaSection& s) { return s.data_channel; });
  if (it == offer.sections.end()) return Fail("offer has no data-channel m-line");
  size_t d = static_cast<size_t>(it - offer.sections.begin());
  offer.data_index = d;

  IceDtlsAttrs a = media[d];
  if (a.ufrag.empty()) a.ufrag = session.ufrag;
  if (a.pwd.empty()) a.pwd = session.pwd;
  // The fingerprint algorithm and value are taken from the session as a pair, so a section's
  // algorithm is never combined with the session's digest.
  if (a.fp_alg.empty()) {
    a.fp_alg = session.fp_alg;
    a.fp_value = session.fp_value;
  }
  if (a.setup.empty()) a.setup = session.setup;

  if (a.ufrag.empty() || a.pwd.empty()) return Fail("offer has no ICE credentials");
  // The ufrag must be 4 to 256 characters and the password 22 to 256, all drawn from IsIceChars'
  // alphabet.
  if (a.ufrag.size() < 4 || a.ufrag.size() > 256 || a.pwd.size() < 22 || a.pwd.size() > 256 ||
      !IsIceChars(a.ufrag) || !IsIceChars(a.pwd))
    return Fail("offer has malformed ICE credentials");
  if (a.fp_alg.empty()) return Fail("offer has no DTLS fingerprint");
  auto fp = ParseFingerprintValue(a.fp_alg, a.fp_value);
  if (!fp) return FailWrap("offer has a bad DTLS fingerprint", fp.error());
  // The answerer must take the DTLS client role, which an "actpass" or
  // "passive" offer allows; an "active" offer would need us as the server.
  if (a.setup.empty()) a.setup = "actpass";
  if (a.setup != "actpass" && a.setup != "passive")
    return Fail(Sprintf("unsupported DTLS setup role %s", Quote(a.setup).c_str()));

  offer.ice_ufrag = a.ufrag;
  offer.ice_pwd = a.pwd;
  offer.fingerprint_algorithm = a.fp_alg;
  offer.fingerprint = std::move(*fp);
  offer.setup = a.setup;
  // Without a=sctp-port, the default of 5000 in RemoteOffer stays.
  if (sctp_ports[d] > 0) offer.sctp_port = static_cast<uint16_t>(sctp_ports[d]);
  // Without the attribute the field stays 0. For example, 100000 stays 100000, while 1000000 and 0
  // both become 262144.
  if (max_sizes[d] >= 0) {
    // 0 means "no limit" (RFC 8841); we still never send more than we would
    // accept ourselves.
    offer.max_message_size =
        max_sizes[d] == 0 ? kMaxMessageSize : std::min<size_t>(max_sizes[d], kMaxMessageSize);
  }
  offer.candidates = std::move(media_candidates[d]);
  offer.end_of_candidates = media_eoc[d];
  return offer;
}

// The offer must come from ParseOffer, so that data_index points at a real section. Sections are
// answered in offer order, and only the data section's mid goes into the BUNDLE group.
std::string WriteAnswer(const RemoteOffer& offer, const LocalAnswerParams& local) {
  std::string s;
  s += "v=0\r\n";
  s +=
      Sprintf("o=- %llu 2 IN IP4 127.0.0.1\r\n", static_cast<unsigned long long>(local.session_id));
  s += "s=-\r\n";
  s += "t=0 0\r\n";
  const auto& data = offer.sections[offer.data_index];
  if (!data.mid.empty()) s += "a=group:BUNDLE " + data.mid + "\r\n";
  for (size_t i = 0; i < offer.sections.size(); ++i) {
    const auto& sec = offer.sections[i];
    if (i != offer.data_index) {
      // Every offered section gets an answer line; the ones we do not carry are
      // rejected with port 0.
      s += "m=" + sec.kind + " 0 " + sec.proto + " 0\r\n";
      s += "c=IN IP4 0.0.0.0\r\n";
      if (!sec.mid.empty()) s += "a=mid:" + sec.mid + "\r\n";
      continue;
    }
    // The port and address are fixed values, and the answer carries no candidate lines.
    s += "m=application 9 " + sec.proto + " webrtc-datachannel\r\n";
    s += "c=IN IP4 0.0.0.0\r\n";
    s += "a=ice-ufrag:" + local.ice_ufrag + "\r\n";
    s += "a=ice-pwd:" + local.ice_pwd + "\r\n";
    s += "a=ice-options:trickle\r\n";
    s += "a=fingerprint:sha-256 " + local.fingerprint_sha256 + "\r\n";
    // Taking the active role is what the actpass-or-passive check in ParseOffer ensures the offer
    // allows.
    s += "a=setup:active\r\n";
    if (!sec.mid.empty()) s += "a=mid:" + sec.mid + "\r\n";
    s += Sprintf("a=sctp-port:%u\r\n", static_cast<unsigned>(local.sctp_port));
    s += Sprintf("a=max-message-size:%zu\r\n", local.max_message_size);
  }
  return s;
}

}  // namespace vantrel::webrtc
