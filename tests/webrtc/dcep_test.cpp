// DATA_CHANNEL_OPEN parsing against truncated, oversized and unknown input.
#include "webrtc/dcep.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::webrtc {
namespace {

// Builds a DATA_CHANNEL_OPEN message: the message type, the channel type, two zero priority bytes,
// a 32-bit big-endian reliability parameter and two 16-bit big-endian lengths, which make a
// 12-byte header, followed by the label and the protocol. A non-negative label_len or proto_len
// overrides the length field to forge a header that disagrees with the body.
std::string Open(uint8_t type, uint32_t param, const std::string& label, const std::string& proto,
                 int label_len = -1, int proto_len = -1) {
  size_t ll = label_len < 0 ? label.size() : static_cast<size_t>(label_len);
  size_t pl = proto_len < 0 ? proto.size() : static_cast<size_t>(proto_len);
  std::string m;
  m += static_cast<char>(kDcepOpen);
  m += static_cast<char>(type);
  m += '\0';
  m += '\0';
  for (int shift : {24, 16, 8, 0}) m += static_cast<char>((param >> shift) & 0xff);
  m += static_cast<char>(ll >> 8);
  m += static_cast<char>(ll & 0xff);
  m += static_cast<char>(pl >> 8);
  m += static_cast<char>(pl & 0xff);
  return m + label + proto;
}

TEST(Dcep, ParsesOpenMessages) {
  // 1024 is the largest label or protocol length the parser takes.
  auto reliable = ParseDcepOpen(Open(0x00, 0, "qor-term-1", "proto"), 1024);
  ASSERT_TRUE(reliable) << reliable.error().message();
  EXPECT_EQ(reliable->label, "qor-term-1");
  EXPECT_EQ(reliable->protocol, "proto");
  EXPECT_TRUE(reliable->ordered);
  EXPECT_EQ(reliable->reliability, 0);

  // Channel type 0x81 has the high bit set for unordered and the low bits give reliability 1; the
  // label has an embedded NUL, so the parser must go by the length field and not a terminator.
  auto partial = ParseDcepOpen(Open(0x81, 3, std::string("a\0b", 3), ""), 1024);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->ordered);
  EXPECT_EQ(partial->reliability, 1);
  EXPECT_EQ(partial->reliability_param, 3u);
  EXPECT_EQ(partial->label, std::string("a\0b", 3));

  // Type 0x02 with parameter 500 parses, and an empty label is allowed.
  auto empty = ParseDcepOpen(Open(0x02, 500, "", ""), 1024);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->label, "");
}

TEST(Dcep, RefusesMalformedOpenMessages) {
  struct Case {
    const char* name;
    std::string message;
    const char* error;
  };
  // good is the 12-byte header plus "label", 17 bytes in all.
  const std::string good = Open(0x00, 0, "label", "");
  // "header cut" keeps 11 bytes, one short of the header; the two long cases have consistent
  // lengths but exceed the 1024 limit, unlike the forged lengths that overrun the message.
  const Case cases[] = {
      {"empty", "", "not a DCEP open message"},
      {"ack", DcepAck(), "not a DCEP open message"},
      {"unknown type", std::string(1, '\x7f') + good.substr(1), "not a DCEP open message"},
      {"header cut", good.substr(0, 11), "truncated DCEP open"},
      {"label cut", good.substr(0, good.size() - 1), "truncated DCEP open"},
      {"label length beyond message", Open(0x00, 0, "abc", "", 65535), "truncated DCEP open"},
      {"protocol length beyond message", Open(0x00, 0, "abc", "", 3, 9), "truncated DCEP open"},
      {"long label", Open(0x00, 0, std::string(65535, 'L'), ""), "label or protocol too long"},
      {"long protocol", Open(0x00, 0, "", std::string(2000, 'P')), "label or protocol too long"},
      {"unknown channel type", Open(0x03, 0, "x", ""), "unknown channel type"},
  };
  for (const auto& c : cases) {
    auto open = ParseDcepOpen(c.message, 1024);
    ASSERT_FALSE(open) << c.name;
    EXPECT_EQ(open.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::webrtc
