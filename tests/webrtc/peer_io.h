// Shared by the test peers: events as timestamped JSON lines on stdout, the
// FNV-1a hash with which tests check bytes (they carry them in base64, from
// common/base64.h), and the ICE servers a command names.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/json.h"

namespace peer_io {

inline const auto t0 = std::chrono::steady_clock::now();

inline double Ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline void Emit(vantrel::Json j) {
  static std::mutex out_mu;
  j["t"] = Ms();
  std::string line = j.dump(-1, ' ', false, vantrel::Json::error_handler_t::replace) + "\n";
  std::lock_guard lock(out_mu);
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

inline std::string Fnv(std::string_view d) {
  uint32_t h = 2166136261u;
  for (unsigned char c : d) {
    h ^= c;
    h *= 16777619u;
  }
  char buf[16];
  snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

// A list in RTCIceServer's shape ({urls: a string or a list, username,
// credential}) as Server values, whichever of the agent's two server types
// the peer configures.
template <class Server>
std::vector<Server> IceServers(const vantrel::Json& list) {
  std::vector<Server> servers;
  for (const auto& s : list) {
    Server server;
    if (s.contains("urls")) {
      if (s["urls"].is_string())
        server.urls.push_back(s["urls"]);
      else
        for (const auto& u : s["urls"]) server.urls.push_back(u);
    }
    server.username = s.value("username", "");
    server.credential = s.value("credential", "");
    servers.push_back(server);
  }
  return servers;
}

}  // namespace peer_io
