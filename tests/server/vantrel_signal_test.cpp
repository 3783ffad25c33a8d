// The vantrel-signal program itself: flags, exit statuses, and an agent and
// a phone pairing through the running binary.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "common/tasks.h"
#include "server/server_fixture.h"

extern char** environ;

namespace vantrel::testing {
namespace {

const std::string kBinary = std::string(VANTREL_BINARY_DIR) + "/vantrel-signal";

// A child process with its standard error on a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    args.insert(args.begin(), kBinary);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kBinary.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn " + kBinary);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    err_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(err_);
  }

  // Reads standard error until a line matches, up to the deadline.
  std::optional<std::smatch> WaitLine(const std::regex& re, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        line_ = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        std::smatch m;
        if (std::regex_search(line_, m, re)) return m;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Exit status, waiting at most the timeout; -1 when it did not exit.
  int Wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      pollfd p{err_, POLLIN, 0};
      poll(&p, 1, 20);  // also drains the pipe so the child never blocks on it
      char buf[4096];
      if (p.revents & POLLIN) (void)!read(err_, buf, sizeof buf);
    }
    return -1;
  }

  void Signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string buffer_, line_;
};

TEST(VantrelSignal, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-h"}, 0},
      {{"-no-such-flag"}, 2},
      {{"-listen"}, 2},
      {{"extra"}, 2},
      {{"-listen", "not-an-address"}, 1},
      {{"-turn-url", "turn:127.0.0.1:3478"}, 2},
      {{"-turn-secret", "s"}, 2},
      {{"-turn-url", "stun:127.0.0.1:3478", "-turn-secret", "s"}, 2},
  };
  for (auto& c : cases) {
    Program p(c.args);
    EXPECT_EQ(p.Wait(10s), c.status) << c.args[0];
  }
}

TEST(VantrelSignal, ServesAPairingAndStopsOnSignal) {
  Program p({"-listen", "127.0.0.1:0"});
  auto m = p.WaitLine(std::regex(R"(listening on ws://127\.0\.0\.1:(\d+)/ws)"), 10s);
  ASSERT_TRUE(m);
  std::string url = "ws://127.0.0.1:" + (*m)[1].str() + "/ws";
  {
    Agent agent(url, "qor-70007", "8642");
    ASSERT_TRUE(agent.client->Connect(NewContext()));
    auto phone = server::PhoneClient::Dial("127.0.0.1", static_cast<uint16_t>(std::stoi((*m)[1])));
    ASSERT_TRUE(phone);
    ASSERT_TRUE((*phone)->Join("qor-70007", "8642"));
    auto joined = (*phone)->ReadJson();
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["type"], "joined");
    EXPECT_EQ(agent.Next(), "OnPeerJoin|");
  }
  EXPECT_TRUE(WaitForTasks(20s));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

}  // namespace
}  // namespace vantrel::testing
