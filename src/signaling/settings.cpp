// Lookup of the signaling server URL: environment first, built-in second.
#include "signaling/settings.h"

#include <cstdlib>

#include "common/strings.h"

namespace vantrel::signaling {

std::string SignalingURL() {
  if (const char* env = std::getenv(kSignalingURLEnv)) {
    auto v = TrimSpace(env);
    if (!v.empty()) return std::string(v);
  }
  return VANTREL_DEFAULT_SIGNALING_URL;
}

}  // namespace vantrel::signaling
