// UTF-8 boundary helpers that keep multi-byte characters whole when shell
// output is cut into pieces (read loop, chunked sender, scrollback trimming).
#pragma once

#include <string_view>
#include <utility>

namespace vantrel {

// SplitAtRuneBoundary splits off an incomplete character at the end of p.
// Both results are views into p: (complete bytes, bytes held back).
std::pair<std::string_view, std::string_view> SplitAtRuneBoundary(std::string_view p);

// TrimLeadingContinuation drops up to three continuation bytes from the front:
// it returns p from its first start byte among the first four bytes, or p
// unchanged when none of them is a start byte.
std::string_view TrimLeadingContinuation(std::string_view p);

inline bool IsContinuationByte(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace vantrel
