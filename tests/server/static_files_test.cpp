// The browser phone's files: what is served from the folder and what is
// refused, first as a table over a small real folder, then over a real
// connection to a running server.
#include "server/static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "server/server_fixture.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-static-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    root_ = top_ / "web";
    fs::create_directories(root_ / "lib" / "@scope");
    fs::create_directories(root_ / ".hidden");
    Write(root_ / "index.html", "<!doctype html>home");
    Write(root_ / "app.js", "export {}");
    Write(root_ / "lib" / "@scope" / "a b.css", "body{}");
    Write(root_ / ".env", "SECRET=1");
    Write(root_ / ".hidden" / "x.js", "hidden");
    Write(top_ / "outside.txt", "outside");
    fs::create_symlink(top_ / "outside.txt", root_ / "escape.txt");
    fs::create_symlink(root_ / "app.js", root_ / "alias.js");
  }
  void TearDown() override { fs::remove_all(top_); }
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  fs::path top_, root_;
};

TEST_F(StaticFilesTest, ServesFilesInsideTheFolderOnly) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* type;  // prefix of the content type on 200
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "text/html", "<!doctype html>home"},
      {"GET", "/index.html?v=2", 200, "text/html", "<!doctype html>home"},
      {"HEAD", "/app.js", 200, "text/javascript", "export {}"},
      {"GET", "/lib/%40scope/a%20b.css", 200, "text/css", "body{}"},
      {"GET", "/alias.js", 200, "text/javascript", "export {}"},
      {"GET", "/escape.txt", 403, nullptr, nullptr},
      {"GET", "/../outside.txt", 404, nullptr, nullptr},
      {"GET", "/lib/%2e%2e/%2e%2e/outside.txt", 404, nullptr, nullptr},
      {"GET", "/.env", 404, nullptr, nullptr},
      {"GET", "/.hidden/x.js", 404, nullptr, nullptr},
      {"GET", "/lib//x", 404, nullptr, nullptr},
      {"GET", "/lib", 404, nullptr, nullptr},
      {"GET", "/missing.js", 404, nullptr, nullptr},
      {"GET", "/app.js%00.html", 400, nullptr, nullptr},
      {"GET", "/bad%4", 400, nullptr, nullptr},
      {"GET", "/..%5c..%5coutside.txt", 404, nullptr, nullptr},
      {"POST", "/app.js", 405, nullptr, nullptr},
  };
  for (auto& c : cases) {
    auto r = server::ServeStatic(root_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status != 200) {
      EXPECT_EQ(r.body.find("outside"), std::string::npos) << c.target;
      continue;
    }
    EXPECT_TRUE(r.contentType.starts_with(c.type)) << c.target << " " << r.contentType;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_EQ(server::ServeStatic("", "GET", "/").status, 404);
}

TEST_F(StaticFilesTest, RunningServerServesThePageBesideTheWebSocket) {
  server::ServerOptions o;
  o.webRoot = root_;
  ServerUnderTest srv(o);
  auto get = [&](const std::string& request) {
    RawConnection c(srv.server->Port());
    std::string reply;
    EXPECT_TRUE(c.Write(request));
    EXPECT_TRUE(c.ClosedByPeerWithin(5s, &reply));
    return reply;
  };
  auto page = get("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos);
  EXPECT_TRUE(page.ends_with("\r\n\r\n<!doctype html>home")) << page;
  auto head = get("HEAD /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 9\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_TRUE(get("GET /.env HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(get("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").starts_with("HTTP/1.1 426"));
  EXPECT_TRUE(server::PhoneClient::Dial("127.0.0.1", srv.server->Port()).has_value());
}

}  // namespace
}  // namespace vantrel::testing
