// Test support: runs a real program with arguments and extra environment,
// capturing its output, with a deadline so that a hang fails the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vantrel::testsupport {

struct ProcessResult {
  int exitStatus = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~ChildProcess();

  // Reads stdout until it contains needle or the deadline passes.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Waits for the exit and collects the remaining output.
  ProcessResult Wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  void Pump(int timeoutMs);
  bool WaitFor(const std::string& in, const std::string& needle, int fd,
               std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
};

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace vantrel::testsupport
