// Dev-server probes: small HTTP GET requests to a loopback port that read only
// a bounded prefix of the body, to recognise Metro and Flutter servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// GET http://127.0.0.1:<port><path> (or [::1] when 127.0.0.1 refuses); the
// first maxBody bytes of the body, or nullopt when no response came within
// the time limit.
std::optional<std::string> HttpGetPrefix(uint16_t port, const std::string& path, size_t maxBody,
                                         std::chrono::milliseconds timeout);

// "metro", "flutter", "http" or "dead".
std::string probePort(int64_t port);

struct PortClasses {
  std::vector<int64_t> metro;  // in the order the probes finished
  std::vector<int64_t> flutter;
};
// Probes every port in parallel.
PortClasses classifyPorts(const std::vector<int64_t>& ports);

// The first of 8081, 8082, 8083 and then the given ports (each once) that
// runs a Metro packager; 0 when none does.
int64_t DetectMetroAmong(const std::vector<int64_t>& whitelisted);

}  // namespace vantrel
