// Logger: prefix, one write per line, optional sink for tests.
#include "common/log.h"

#include "common/strings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace vantrel {

namespace {

// g_sink_mu guards only the pointer; the sink itself is called outside the lock.
std::mutex g_sink_mu;
std::shared_ptr<LogSink> g_sink;

// localtime_r fills a tm owned by this call, so concurrent log lines share no static buffer. The
// 20-character prefix fits the 32-byte buffer.
std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

// Failures other than an interrupted call are dropped, since the logger has nowhere to report
// them.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
}

// Every line gets a time prefix and ends with a newline, added only when missing. The sink
// receives the same text before it goes to stderr.
void LogLine(std::string_view text) {
  std::string line = Prefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(g_sink_mu);
    sink = g_sink;
  }
  // The pointer copied under the lock keeps the sink alive even if SetLogSink replaces it during
  // the call.
  if (sink) (*sink)(line);
  WriteAll(STDERR_FILENO, line);
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = VSprintf(fmt, ap);
  va_end(ap);
  LogLine(text);
}

}  // namespace vantrel
