// Sizes and limits of the port proxy.
#pragma once

#include <cstddef>

namespace vantrel::proxy {

// Frame layout: type (1 byte) + stream id (4 bytes, big-endian) + body.
constexpr size_t kHeaderSize = 5;
// An open frame carries at least the 2-byte target port after the header.
constexpr size_t kOpenMinSize = 7;
// One read from a local server; a data frame to the phone is at most this
// plus the header (16389 bytes), well inside a data channel message.
constexpr size_t kReadBufferSize = 16384;
// Bytes waiting for a local server that does not read. Beyond this the
// stream alone is closed, so a stalled server can neither block the proxy
// channel nor make the agent buffer without end.
constexpr size_t kMaxQueuedPerStream = 8 * 1024 * 1024;
// Only request lines shorter than this are logged.
constexpr size_t kMaxLoggedLine = 200;

enum FrameType : unsigned char { kOpen = 1, kData = 2, kClose = 3 };

}  // namespace vantrel::proxy
