// Sizes of the attachment subsystem.
#pragma once

#include <cstdint>

namespace vantrel::attachments {

// Longest file name kept, in bytes; leaves room for the ".name.NNN.part"
// temporary name within the usual 255-byte limit of file systems.
constexpr size_t kMaxNameBytes = 180;
// Extensions up to this long survive the shortening of a long name.
constexpr size_t kMaxKeptExtensionBytes = 20;
// A file may be up to 4 GiB over a direct path; over a relay, or while the
// path is not known yet, up to 1 GiB, to spare the relay's bandwidth.
constexpr int64_t kDirectLimit = int64_t{4} * 1024 * 1024 * 1024;
constexpr int64_t kRelayLimit = int64_t{1} * 1024 * 1024 * 1024;
// How often, in accepted chunks, a transfer checks whether its path fell
// back to a relay.
constexpr int64_t kRelayCheckEvery = 256;

}  // namespace vantrel::attachments
