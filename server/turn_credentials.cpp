// HMAC-SHA1 over "expiry:tag" with OpenSSL, base64 without line breaks.
#include "server/turn_credentials.h"

#include <openssl/hmac.h>

#include "common/base64.h"
#include "common/strings.h"

namespace vantrel::server {

// The username is the expiry time in seconds since the clock's epoch (now plus lifetime), a colon,
// then the tag. The credential is base64 of HMAC-SHA1 over that username, keyed by config.secret.
// Example: now 1000 s, lifetime 600 s, tag "r1" gives username "1600:r1".
Json TurnCredentialsAt(const TurnConfig& config, const std::string& tag,
                       std::chrono::system_clock::time_point now) {
  auto expiry =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) + config.lifetime;
  std::string username = std::to_string(expiry.count()) + ":" + tag;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), config.secret.data(), static_cast<int>(config.secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &macLen);
  return Json::array({Json{
      {"urls", config.urls},
      {"username", username},
      {"credential", Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), macLen))}}});
}

TurnProvider NewTurnProvider(TurnConfig config) {
  // The room id is the tag, and the clock is read on each call, so every answer gets a fresh
  // expiry.
  return [config = std::move(config)](const std::string& roomId) {
    return TurnCredentialsAt(config, roomId, std::chrono::system_clock::now());
  };
}

// Entries are comma-separated and trimmed, and each must start with "turn:" or "turns:". An empty
// entry, such as one left by a trailing comma or an empty list, fails the whole list. "turn:a,
// turns:b" gives two URLs.
Result<std::vector<std::string>> ParseTurnURLs(const std::string& list) {
  std::vector<std::string> urls;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string url(TrimSpace(
        std::string_view(list).substr(start, comma == std::string::npos ? comma : comma - start)));
    if (!url.starts_with("turn:") && !url.starts_with("turns:"))
      return Fail(
          Sprintf("invalid TURN URL %s: must start with turn: or turns:", Quote(url).c_str()));
    urls.push_back(url);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return urls;
}

}  // namespace vantrel::server
