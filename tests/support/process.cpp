// Child processes for tests, spawned with posix_spawn and read through pipes.
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "common/spawn_attributes.h"

// The parent's environment, copied as the base on which the child's environment is built.
extern char** environ;

namespace vantrel::testsupport {

// The parent keeps the read end of each pipe, and the child gets the write ends as its stdout and
// stderr.
ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  int out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies on 1 and 2 do not
  // carry the flag, so only they survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& kv : env) {
    // The key keeps its '=', so overriding "PATH=..." does not remove an inherited "PATHX=...".
    auto key = kv.substr(0, kv.find('=') + 1);
    // rfind at position 0 is a prefix test, and it removes earlier overrides too, so the last
    // entry wins: {"A=1", "A=2"} leaves only A=2.
    std::erase_if(envs, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
    envs.push_back(kv);
  }
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  posix_spawnattr_t attr;
  vantrel::InitDefaultSignalSpawnAttributes(&attr);
  // av[0] is the program path, and posix_spawn does not search PATH, so argv[0] must name the file
  // itself.
  int rc = posix_spawn(&pid_, av[0], &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's copies of the write ends are closed so that reads see EOF once the child's copies
  // are gone.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
}

// Wait sets pid_ to -1, so this kill-and-reap only happens for a child nobody waited for, and no
// zombie is left.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// poll skips the slots whose descriptor is already closed (-1).
void ChildProcess::Pump(int timeoutMs) {
  // Each call does at most one read per ready descriptor, so callers loop until their condition or
  // deadline.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    // POLLHUP is included so that EOF is noticed on a pipe that reports only the hangup.
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    // A read of 0 is EOF: the descriptor is closed and set to -1, which later polls skip.
    if (n == 0) {
      close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

// in is a reference to out_ or err_, so Pump's appends are seen here; fd is the descriptor as it
// was at the call, so a stream already at EOF fails at once when needle is absent.
bool ChildProcess::WaitFor(const std::string& in, const std::string& needle, int fd,
                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (in.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each pass, so the whole wait is bounded by timeout and not by
    // timeout per poll.
    if (left.count() <= 0 || fd < 0) return false;
    Pump(static_cast<int>(left.count()));
  }
  return true;
}

bool ChildProcess::WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitFor(out_, needle, outFd_, timeout);
}

bool ChildProcess::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitFor(err_, needle, errFd_, timeout);
}

void ChildProcess::Signal(int sig) {
  kill(pid_, sig);
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both pipes at EOF is the sign that the child has finished writing.
  while (outFd_ >= 0 || errFd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    Pump(static_cast<int>(left.count()));
  }
  bool timedOut = outFd_ >= 0 || errFd_ >= 0;
  // A child still holding its pipes open at the deadline is killed, so the waitpid below cannot
  // block forever.
  if (timedOut) kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Setting pid_ to -1 stops the destructor from signalling or reaping a second time.
  pid_ = -1;
  ProcessResult r;
  // A timeout or a death by signal both give -1; an exit gives its code, e.g. exit(3) gives 3.
  r.exitStatus = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = out_;
  r.err = err_;
  return r;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  ChildProcess p(argv, env);
  return p.Wait(timeout);
}

}  // namespace vantrel::testsupport
