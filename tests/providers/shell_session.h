// Test fixture for providers: runs a real shell in a real pseudo-terminal,
// collects its output on a reader thread, and waits for text with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "providers/base_pty.h"

namespace vantrel::pty_test {

using namespace std::chrono_literals;
inline constexpr auto kDeadline = 10s;

// Starts a given command instead of the default shell.
class CommandProvider : public BasePTYProvider {
 public:
  explicit CommandProvider(ShellCommand cmd) : cmd_(std::move(cmd)) {}
  Status Start() override { return startCmd(cmd_); }

 private:
  ShellCommand cmd_;
};

// Reads a started provider until Read fails.
class OutputCollector {
 public:
  explicit OutputCollector(std::shared_ptr<Provider> provider);
  ~OutputCollector();  // Closes the provider and joins the reader.

  // True once the output holds text (from position `from` on).
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = kDeadline,
               size_t from = 0);
  // The error that ended reading, once Read has failed.
  std::optional<Error> WaitForReadError(std::chrono::milliseconds timeout = kDeadline);
  std::string Output();

 private:
  std::shared_ptr<Provider> provider_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;
  std::optional<Error> error_;
  std::thread reader_;
};

// Fields of /proc/<pid>/stat: the state letter, or 0 when the process is gone.
char ProcessState(int pid);
// True when the process no longer exists or is a zombie that is not ours,
// waiting up to the deadline.
bool WaitGoneOrDead(int pid, std::chrono::milliseconds timeout = kDeadline);

// Processes of the session that are alive (not zombies).
std::vector<int> LiveSessionMembers(int sid);
// Waits until the session has no live member; the members left otherwise.
std::vector<int> WaitSessionEmpty(int sid, std::chrono::milliseconds timeout = kDeadline);

}  // namespace vantrel::pty_test
