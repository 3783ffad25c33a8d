// Sizes and waits of the peer-connection manager's send operations.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace vantrel::manager {

// Terminal output leaves in text messages of at most this many bytes, small
// enough for every phone's message limit and cut only at character bounds.
constexpr size_t kTerminalChunk = 8192;
// A terminal sender waits while more than this is queued on its channel, so
// one busy shell cannot fill the transport's memory or starve other channels.
constexpr size_t kTerminalBufferedCeiling = 256 * 1024;
// The proxy channel carries bulk data (page loads); a larger ceiling keeps a
// fast link busy while still bounding what is queued.
constexpr size_t kProxyBufferedCeiling = 1024 * 1024;
// Pause between two looks at the buffered amount.
constexpr std::chrono::milliseconds kFlowControlPoll{5};

// Prefix of an in-band control frame on a terminal channel: a zero byte and
// "QORCTRL:". Shell output never starts a message with a zero byte, so the
// phone can tell the two apart.
constexpr std::string_view kControlPrefix{"\0QORCTRL:", 9};

// Data channel labels.
constexpr std::string_view kProxyLabel = "qor-proxy";
constexpr std::string_view kFileLabel = "qor-file";
constexpr std::string_view kTerminalLabelPrefix = "qor-term-";

}  // namespace vantrel::manager
