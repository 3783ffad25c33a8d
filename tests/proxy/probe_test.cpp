/*
 * Checks probePort, classifyPorts and DetectMetroAmong against real loopback servers from
 * TcpServer. Each server is built from a responder that looks at the request line with Asks and
 * answers with Http, so a case can choose what /status and / return. The cases cover a metro
 * marker in /status winning and skipping /, a flutter marker in /, the "http" fallback, "dead" for
 * a port nobody listens on, markers placed too far into a body, and a port listed twice being
 * probed once.
 */
#include "proxy/probe.h"

#include <gtest/gtest.h>

#include <atomic>

#include "proxy/tcp_server_fixture.h"

namespace vantrel {
namespace {

using testsupport::TcpServer;

// Without chunking the body goes out with a Content-Length. With chunking it is cut into 7-byte
// chunks, each led by its size in hex and ended by the zero-size chunk. For example, the 25-byte
// "....flutter_bootstrap...." becomes chunks of 7, 7, 7 and 4 bytes. The marker then straddles
// chunk boundaries, so it is only found if the probe decodes the chunks.
std::string Http(const std::string& body, bool chunked = false) {
  if (!chunked)
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += 7) {
    std::string piece = body.substr(i, 7);
    char hex[16];
    snprintf(hex, sizeof hex, "%zx", piece.size());
    out += std::string(hex) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The trailing space stops "/" from matching "/status": "GET /status " does not start with "GET /
// ", because 's' follows the slash, not a space.
bool Asks(const std::string& req, const char* path) {
  return req.starts_with(std::string("GET ") + path + " ");
}

// Pieces of a development server: what /status and / answer (empty: the
// connection is closed without a response).
struct Server {
  std::string status, root;
  // Applies to both answers of the server.
  bool chunked = false;
};

TEST(Probe, ClassifiesByMarkersAndResponses) {
  // 5000 filler bytes place the marker at offset 5000, past the 4096-byte limit the last case
  // depends on.
  std::string longPrefix(5000, 'x');
  struct Case {
    const char* name;
    Server s;
    const char* want;
  } cases[] = {
      {"metro wins over flutter", {"packager-status:running", "flutter_bootstrap"}, "metro"},
      {"flutter", {"nope", "<script src=flutter_bootstrap.js>"}, "flutter"},
      {"flutter, chunked body", {"", "....flutter_bootstrap....", true}, "flutter"},
      {"plain http", {"{}", "<html>"}, "http"},
      {"status fails, root loads", {"", "<html>"}, "http"},
      {"status answers, root fails", {"ok", ""}, "http"},
      {"metro marker beyond 4096 bytes is not seen",
       {longPrefix + "packager-status:running", "x"},
       "http"},
  };
  for (const auto& c : cases) {
    // Counts every request that is not for /status. This lets a metro result be checked for not
    // having fetched / at all.
    std::atomic<int> rootAsked{0};
    TcpServer server([&](const std::string& req) -> std::string {
      // An empty reply makes the fixture write nothing and half-close, so the probe sees end of
      // stream with no response.
      if (Asks(req, "/status")) return c.s.status.empty() ? "" : Http(c.s.status, c.s.chunked);
      ++rootAsked;
      return c.s.root.empty() ? "" : Http(c.s.root, c.s.chunked);
    });
    EXPECT_EQ(probePort(server.port()), c.want) << c.name;
    if (std::string(c.want) == "metro") {
      EXPECT_EQ(rootAsked, 0) << c.name;
    }
  }
}

TEST(Probe, DeadPortAndClassifyInParallel) {
  // This port is overwritten below before it is used.
  TcpServer closed(TcpServer::Mode::kRecord);
  uint16_t deadPort = closed.port();
  {
    // a port nobody listens on: bind-and-release gives a free one
    TcpServer tmp(TcpServer::Mode::kRecord);
    // The port is read while tmp still listens. Its destructor then closes the listening socket at
    // the end of the block.
    deadPort = tmp.port();
  }
  EXPECT_EQ(probePort(deadPort), "dead");
  TcpServer metro([](const std::string&) { return Http("packager-status:running"); });
  TcpServer flutter([](const std::string& r) {
    // Only / gets an answer; /status is closed without a response.
    return Asks(r, "/") ? Http("flutter_bootstrap") : std::string();
  });
  // The dead port must end up in neither list. Each list holds the matching ports as int64_t.
  auto c = classifyPorts({metro.port(), flutter.port(), deadPort});
  EXPECT_EQ(c.metro, std::vector<int64_t>{metro.port()});
  EXPECT_EQ(c.flutter, std::vector<int64_t>{flutter.port()});
  // No ports in, no classification out.
  auto none = classifyPorts({});
  EXPECT_TRUE(none.metro.empty() && none.flutter.empty());
}

TEST(Probe, DetectMetroLooksAtTheFirst64BytesOfWhitelistedPorts) {
  // The marker follows 64 spaces, so it starts at body offset 64 and must not be detected.
  TcpServer late(
      [](const std::string&) { return Http(std::string(64, ' ') + "packager-status:running"); });
  TcpServer metro([](const std::string&) { return Http("packager-status:running"); });
  std::atomic<int> hits{0};
  // Counts requests, so the two listings of this port can be checked against a single probe.
  TcpServer counted([&](const std::string&) {
    ++hits;
    return Http("no");
  });
  EXPECT_EQ(DetectMetroAmong({late.port(), counted.port(), metro.port(), counted.port()}),
            metro.port());
  EXPECT_EQ(hits, 1);  // listed twice, probed once
  // With no matching port the result is 0.
  EXPECT_EQ(DetectMetroAmong({late.port()}), 0);
}

}  // namespace
}  // namespace vantrel
