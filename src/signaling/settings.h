// Built-in signaling settings. The server URL is fixed at build time (the
// CMake cache variable VANTREL_DEFAULT_SIGNALING_URL, a wss:// endpoint) and
// may be overridden at run time with VANTREL_SIGNALING_URL, which is how the
// demo and the tests point the agent at a local reference server.
// Threads: any thread.
#pragma once

#include <string>

namespace vantrel::signaling {

inline constexpr const char* kSignalingURLEnv = "VANTREL_SIGNALING_URL";

// SignalingURL returns VANTREL_SIGNALING_URL when it is set and not blank,
// else the built-in URL. Owner and guest clients use the same URL.
std::string SignalingURL();

}  // namespace vantrel::signaling
