// The process-wide log on standard error. Every line starts with the local
// date and time ("YYYY/MM/DD HH:MM:SS ") and leaves in a single write(2), so
// lines from different threads never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vantrel {

void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogLine(std::string_view text);

// Tests capture the log through a sink; nullptr restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSink(LogSink sink);

}  // namespace vantrel
