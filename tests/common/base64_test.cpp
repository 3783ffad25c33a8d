// Base64 both ways, against the RFC 4648 vectors, and refusals of text that
// is not base64.
#include "common/base64.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Base64, RoundTripsTheStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (auto& [plain, coded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), coded);
    EXPECT_EQ(Base64Decode(coded), plain) << coded;
  }
  // OpenSSL's block decoder alone accepts the last four.
  for (const char* bad : {"Zg=", "Zm9v!A==", "Z", "====", "Z===", "Zm=v", " Zm9"})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace vantrel
