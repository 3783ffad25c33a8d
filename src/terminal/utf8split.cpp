// Incomplete-character detection following the RFC 3629 byte ranges.
#include "terminal/utf8split.h"

#include <algorithm>

namespace vantrel {

namespace {

// Length announced by a lead byte; invalid lead bytes count as one byte.
size_t AnnouncedLength(unsigned char lead) {
  // Lead bytes outside these ranges, such as 0xC0, 0xC1, 0xF5 or a stray continuation byte,
  // announce length 1. For example, 0xE2 announces 3.
  if (lead <= 0x7F) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Leads E0, ED, F0 and F4 narrow the second-byte range to exclude overlong forms, surrogates and
// values above U+10FFFF. Every other lead allows 0x80–0xBF.
bool SecondByteAllowed(unsigned char lead, unsigned char second) {
  unsigned char lo = 0x80, hi = 0xBF;
  switch (lead) {
    case 0xE0:
      lo = 0xA0;
      break;
    case 0xED:
      hi = 0x9F;
      break;
    case 0xF0:
      lo = 0x90;
      break;
    case 0xF4:
      hi = 0x8F;
      break;
    default:
      break;
  }
  return second >= lo && second <= hi;
}

}  // namespace

// Scans back at most four bytes to the last non-continuation byte. The tail is held back only if
// it is a valid but unfinished prefix: "a\xE2\x82" gives ("a", "\xE2\x82"), while "\xE0\x80" is
// returned whole because 0x80 cannot follow 0xE0.
std::pair<std::string_view, std::string_view> SplitAtRuneBoundary(std::string_view p) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
  for (size_t i = 1; i <= 4 && i <= p.size(); ++i) {
    size_t k = p.size() - i;
    if (IsContinuationByte(byte(k))) continue;
    size_t n = i;
    bool incomplete = n < AnnouncedLength(byte(k)) &&
                      (n == 1 || SecondByteAllowed(byte(k), byte(k + 1))) &&
                      (n < 3 || IsContinuationByte(byte(k + 2)));
    if (!incomplete) return {p, p.substr(p.size())};
    return {p.substr(0, k), p.substr(k)};
  }
  // No start byte among the last four, so nothing is held back.
  return {p, p.substr(p.size())};
}

// For example, "\x82\xACabc" gives "abc".
std::string_view TrimLeadingContinuation(std::string_view p) {
  size_t n = std::min<size_t>(4, p.size());
  for (size_t i = 0; i < n; ++i)
    if (!IsContinuationByte(static_cast<unsigned char>(p[i]))) return p.substr(i);
  return p;
}

}  // namespace vantrel
