// Time-limited TURN credentials in the shared-secret form that TURN servers
// such as coturn accept with a static auth secret: the user name is
// "expiry:tag" (expiry in Unix seconds) and the credential is the base64 of
// HMAC-SHA1 over the user name with the secret. The secret stays on the
// server; a leaked credential is good only until its expiry.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/signal_server.h"

namespace vantrel::server {

struct TurnConfig {
  std::vector<std::string> urls;  // turn:/turns: URLs handed to both sides
  std::string secret;             // the TURN server's shared secret
  std::chrono::seconds lifetime{std::chrono::hours(12)};
};

// TurnCredentialsAt builds the iceServers list for one tag (the room id) at a
// given time: [{"credential", "urls", "username"}].
Json TurnCredentialsAt(const TurnConfig& config, const std::string& tag,
                       std::chrono::system_clock::time_point now);

// NewTurnProvider hands out credentials for each room, valid for the
// configured lifetime from the moment they are asked for.
TurnProvider NewTurnProvider(TurnConfig config);

// ParseTurnURLs splits a comma-separated list and checks each is turn: or
// turns: (stun: needs no credentials and is not handed out here).
Result<std::vector<std::string>> ParseTurnURLs(const std::string& list);

}  // namespace vantrel::server
