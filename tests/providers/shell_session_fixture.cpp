// Output collection and process inspection for the provider tests.
#include "providers/shell_session.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantrel::pty_test {

OutputCollector::OutputCollector(std::shared_ptr<Provider> provider)
    : provider_(std::move(provider)) {
  // The reader loops until Read fails, appending each chunk under mu_ and waking every waiter; the
  // failure is stored once and ends the thread.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      auto n = provider_->Read(buf);
      // The lock is taken only after Read returns, so a blocked Read never holds mu_ and Output
      // and WaitFor stay usable.
      std::lock_guard lock(mu_);
      if (!n) {
        error_ = n.error();
        changed_.notify_all();
        return;
      }
      output_.append(buf, *n);
      changed_.notify_all();
    }
  });
}

OutputCollector::~OutputCollector() {
  (void)provider_->Close();
  reader_.join();
}

bool OutputCollector::WaitFor(const std::string& text, std::chrono::milliseconds timeout,
                              size_t from) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    // Searching from `from` lets callers skip matches seen earlier, such as a previous prompt.
    return output_.size() >= from && output_.find(text, from) != std::string::npos;
  });
}

std::optional<Error> OutputCollector::WaitForReadError(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // On timeout error_ is still empty, so callers must test has_value.
  changed_.wait_for(lock, timeout, [&] { return error_.has_value(); });
  return error_;
}

std::string OutputCollector::Output() {
  std::lock_guard lock(mu_);
  return output_;
}

char ProcessState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces or ')', so the last ')' is used; in "123 (sh)
  // S 1 ..." the state letter 'S' sits two characters after it.
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

bool WaitGoneOrDead(int pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    char s = ProcessState(pid);
    // A zombie ('Z') or dead ('X') process counts as ended.
    if (s == 0 || s == 'Z' || s == 'X') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<int> LiveSessionMembers(int sid) {
  std::vector<int> members;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Only all-digit /proc entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    // After the state come the parent id, process group and session id.
    if (fields >> state >> ppid >> pgrp >> session && session == sid && state != "Z" &&
        state != "X") {
      members.push_back(std::stoi(name));
    }
  }
  return members;
}

std::vector<int> WaitSessionEmpty(int sid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto members = LiveSessionMembers(sid);
    // On the deadline the remaining live members are returned for the failure message.
    if (members.empty() || std::chrono::steady_clock::now() >= deadline) return members;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace vantrel::pty_test
