// Bounded HTTP probes of local development servers.
#include "proxy/probe.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "proxy/loopback.h"

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMetroMarker = "packager-status:running";
constexpr std::string_view kFlutterMarker = "flutter_bootstrap";
// Time limits per request: the window asks often and waits for the answer,
// the phone's probes may take a little longer.
constexpr std::chrono::milliseconds kDetectTimeout{300};
constexpr std::chrono::milliseconds kProbeTimeout{600};
constexpr size_t kDetectBody = 64;
constexpr size_t kStatusBody = 4096;
constexpr size_t kRootBody = 16384;
// Response headers larger than this are not a development server's.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// Reads what is available before the deadline; false on timeout or error,
// and on the end of the stream when nothing was read.
bool ReadSome(int fd, std::string& into, Clock::time_point deadline, bool& eof) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[8192];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return false;
  if (n == 0) {
    eof = true;
    return true;
  }
  into.append(buf, static_cast<size_t>(n));
  return true;
}

// Decodes as much of a chunked body as raw holds, up to maxBody bytes.
std::string Dechunk(std::string_view raw, size_t maxBody) {
  std::string out;
  while (out.size() < maxBody) {
    size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) break;
    size_t len = 0;
    try {
      len = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    } catch (...) {
      break;
    }
    if (len == 0) break;
    raw.remove_prefix(eol + 2);
    out.append(raw.substr(0, std::min(len, raw.size())));
    if (raw.size() < len + 2) break;
    raw.remove_prefix(len + 2);
  }
  if (out.size() > maxBody) out.resize(maxBody);
  return out;
}

bool HasMarker(const std::optional<std::string>& body, std::string_view marker) {
  return body && body->find(marker) != std::string::npos;
}

}  // namespace

std::optional<std::string> HttpGetPrefix(uint16_t port, const std::string& path, size_t maxBody,
                                         std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto conn = DialLoopback(port);
  if (!conn) return std::nullopt;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUser-Agent: vantrel-probe\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (!(*conn)->WriteAll(request)) return std::nullopt;
  int fd = (*conn)->fd();
  std::string data;
  bool eof = false;
  size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (eof || data.size() > kMaxHeaderBytes || !ReadSome(fd, data, deadline, eof))
      return std::nullopt;
  }
  if (!data.starts_with("HTTP/")) return std::nullopt;
  std::string headers = data.substr(0, headerEnd);
  std::transform(headers.begin(), headers.end(), headers.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  bool chunked = headers.find("transfer-encoding: chunked") != std::string::npos;
  std::string raw = data.substr(headerEnd + 4);
  // Chunk framing adds a few bytes per chunk; read a little past the limit.
  size_t want = chunked ? maxBody + 1024 : maxBody;
  while (!eof && raw.size() < want) {
    if (!ReadSome(fd, raw, deadline, eof)) break;  // what came in time is the body
  }
  if (chunked) return Dechunk(raw, maxBody);
  if (raw.size() > maxBody) raw.resize(maxBody);
  return raw;
}

std::string probePort(int64_t port) {
  auto p = static_cast<uint16_t>(port);
  auto status = HttpGetPrefix(p, "/status", kStatusBody, kProbeTimeout);
  if (HasMarker(status, kMetroMarker)) return "metro";
  auto root = HttpGetPrefix(p, "/", kRootBody, kProbeTimeout);
  if (root) return HasMarker(root, kFlutterMarker) ? "flutter" : "http";
  return status ? "http" : "dead";
}

PortClasses classifyPorts(const std::vector<int64_t>& ports) {
  PortClasses out;
  std::mutex mu;
  std::vector<std::thread> probes;
  for (int64_t port : ports) {
    probes.emplace_back([&, port] {
      std::string r = probePort(port);
      std::lock_guard lock(mu);
      if (r == "metro")
        out.metro.push_back(port);
      else if (r == "flutter")
        out.flutter.push_back(port);
    });
  }
  for (auto& t : probes) t.join();
  return out;
}

int64_t DetectMetroAmong(const std::vector<int64_t>& whitelisted) {
  std::vector<int64_t> candidates{8081, 8082, 8083};
  for (int64_t p : whitelisted)
    if (std::find(candidates.begin(), candidates.end(), p) == candidates.end())
      candidates.push_back(p);
  for (int64_t p : candidates) {
    if (p < 1 || p > 65535) continue;
    auto body = HttpGetPrefix(static_cast<uint16_t>(p), "/status", kDetectBody, kDetectTimeout);
    if (HasMarker(body, kMetroMarker)) return p;
  }
  return 0;
}

}  // namespace vantrel
