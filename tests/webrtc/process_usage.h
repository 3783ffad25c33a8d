// What a test peer process holds and has spent, for tests that check that
// connections leave nothing behind and for benches that count CPU time.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.h"

namespace peer_io {

// {"threads", "fds", "rssKb", "cpu"}: live threads, open descriptors,
// resident memory and CPU seconds (user and system) of this process.
inline vantrel::Json ProcessUsage() {
  size_t fds = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++fds;
  long threads = 0, rss = 0;
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
               ru.ru_stime.tv_usec / 1e6;
  return {{"threads", threads}, {"fds", fds}, {"rssKb", rss}, {"cpu", cpu}};
}

}  // namespace peer_io
