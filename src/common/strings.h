// Small text helpers: printf-style formatting into std::string and the
// renderings the log lines use for %q (quoted) and %v of lists.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantrel {

std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Quote writes text in double quotes with backslash escapes (the %q form);
// bytes that are not valid UTF-8 are written as \xNN.
std::string Quote(std::string_view text);

// FormatIntList writes "[1 2 3]", the %v form of a list of integers.
std::string FormatIntList(std::span<const int64_t> values);

// Utf8RuneLength is the length of the valid UTF-8 sequence at the front of
// text, or 0 when it does not start with one (or is empty).
size_t Utf8RuneLength(std::string_view text);

// IsValidUtf8 is true when every byte belongs to a valid UTF-8 sequence.
bool IsValidUtf8(std::string_view text);

std::string_view TrimSpace(std::string_view text);

// ParseInt accepts an optional sign followed by decimal digits and nothing
// else; it fails on overflow of a 64-bit integer.
bool ParseInt(std::string_view text, int64_t& out);

}  // namespace vantrel
