/*
 * Checks ParseInt against a table of accepted and refused texts, including both int64 limits and
 * one past the maximum, and checks that Quote escapes quotes, backslashes, control and invalid
 * bytes while keeping valid UTF-8 unchanged.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(ParseInt, Table) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"+5173", true, 5173},
      {"-3", true, -3},
      {"", false, 0},
      {"+", false, 0},
      {"12a", false, 0},
      {" 1", false, 0},
      {"0x10", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(ParseInt(c.text, v), c.ok) << c.text;
    // The value is compared only on success, so what ParseInt leaves in v after a refusal is not
    // checked.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(Quote, EscapesControlAndInvalidBytes) {
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  EXPECT_EQ(Quote("\xe2\x82\xac"), "\"\xe2\x82\xac\"");
}

}  // namespace
}  // namespace vantrel
