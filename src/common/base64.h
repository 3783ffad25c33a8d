// Standard base64 (with padding, no line breaks) on OpenSSL's block codec:
// HTTP basic authentication, TURN credentials and the test peers use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

std::string Base64Encode(std::string_view in);
// Base64Decode gives nothing for text that is not base64.
std::optional<std::string> Base64Decode(std::string_view in);

}  // namespace vantrel
