// Relay credentials as a TURN server with a shared secret checks them: the
// credential is recomputed with the openssl command line, independently of
// our code.
#include "server/turn_credentials.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace vantrel::testing {
namespace {

TEST(TurnCredentials, SharedSecretForm) {
  server::TurnConfig config{{"turn:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=tcp"},
                            "s3cr3t with space",
                            std::chrono::seconds(3600)};
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  Json servers = server::TurnCredentialsAt(config, "qor-12345", now);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["urls"], Json(config.urls));
  EXPECT_EQ(servers[0]["username"], "1800003600:qor-12345");
  auto openssl = testsupport::RunProcess(
      {"/bin/sh", "-c",
       "printf %s '1800003600:qor-12345' | openssl dgst -sha1 -hmac 's3cr3t with space' -binary "
       "| base64"});
  ASSERT_EQ(openssl.exitStatus, 0) << openssl.err;
  EXPECT_EQ(servers[0]["credential"].get<std::string>() + "\n", openssl.out);

  // Each room gets its own user name, valid from the moment it asks.
  auto provider = server::NewTurnProvider(config);
  auto a = provider("qor-1")[0]["username"].get<std::string>();
  EXPECT_TRUE(a.ends_with(":qor-1"));
  auto expiry = std::stoll(a.substr(0, a.find(':')));
  auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  EXPECT_NEAR(expiry, wall + 3600, 5);
}

TEST(TurnCredentials, URLList) {
  auto ok = server::ParseTurnURLs("turn:127.0.0.1:3478, turns:relay.example:5349?transport=tcp");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"turn:127.0.0.1:3478",
                                           "turns:relay.example:5349?transport=tcp"}));
  for (const char* bad : {"", "stun:127.0.0.1:3478", "turn:a,,turn:b", "http://x"}) {
    auto r = server::ParseTurnURLs(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("invalid TURN URL"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel::testing
