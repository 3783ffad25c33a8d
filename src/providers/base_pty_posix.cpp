// Shells in a POSIX pseudo-terminal. Start opens the terminal pair
// close-on-exec (so a shell started by another thread never inherits it),
// forks with every signal blocked, and in the child resets signal handling,
// makes the terminal its controlling terminal, leaves only 0, 1 and 2 open
// across exec and reports a failed exec through a close-on-exec pipe. Read
// and Write wait in poll on the master together with an eventfd that Close
// signals, and, where the kernel offers it, a pidfd that tells when the
// shell has exited even though a job it left behind keeps the terminal open.
// Close hangs up the shell's process group and foreground job, kills them
// after a short grace, hangs up the rest of the shell's session (its
// background jobs), reaps the shell, and closes the descriptors once no
// Read or Write still uses them.
#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/close_range.h>
#endif

#include "common/log.h"
#include "providers/base_pty.h"
#include "providers/limits.h"

extern char** environ;

namespace vantrel {

// One running shell. The descriptors stay valid while any Read, Write or
// Resize is inside (inflight); Close waits for them to leave before closing.
struct PtyHandle {
  pid_t pid = 0;
  int master = -1;
  int wake = -1;    // eventfd; readable once Close has begun
  int exited = -1;  // pidfd; readable once the shell has exited; -1 if unsupported

  std::mutex mu;
  std::condition_variable idle;
  int inflight = 0;
  bool closed = false;      // Close has begun; Read, Write and Resize refuse
  bool close_done = false;  // the shell is reaped and the descriptors closed

  std::atomic<bool> shell_gone{false};
  std::atomic<size_t> drained{0};

  bool Enter() {
    std::lock_guard lock(mu);
    if (closed) return false;
    ++inflight;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu);
    if (--inflight == 0) idle.notify_all();
  }
};

namespace {

// Errors read like the system's own, in lower case: "read pty: input/output error".
Error ErrnoError(std::string_view op, int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return Wrap(op, Error(std::move(text)));
}

std::unexpected<Error> StartFailure(const Error& cause) {
  return FailWrap("failed to start conpty", cause);
}

Error ClosedError(std::string_view op) {
  return Wrap(op, Error("file already closed"));
}

class InflightGuard {
 public:
  explicit InflightGuard(PtyHandle& pty) : pty_(pty) {}
  ~InflightGuard() { pty_.Leave(); }
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;

 private:
  PtyHandle& pty_;
};

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int OpenPidFd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  // Close-on-exec by definition.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// In the child between fork and exec only async-signal-safe calls are made:
// no allocation, no locks, no stdio.
[[noreturn]] void ExecChild(int slave, int report, const char* path, char* const* argv,
                            char* const* envp, const char* dir, int fd_limit) {
  // Dispositions set by the agent (an ignored SIGPIPE, say) survive exec
  // and would confuse the shell's jobs; start from the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }

  // A new session whose controlling terminal is the slave, on 0, 1 and 2.
  if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0) {
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(127);
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (dup2(slave, fd) < 0) {
      int e = errno;
      (void)!write(report, &e, sizeof e);
      _exit(127);
    }
  }
  if (slave > 2) close(slave);

  // Nothing else of the agent's reaches the shell: every other descriptor
  // is closed at exec (the report pipe too, which is how the parent learns
  // that exec succeeded).
  bool marked = false;
#if defined(__linux__) && defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  marked = syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0;
#endif
  if (!marked) {
    for (int fd = 3; fd < fd_limit; ++fd) {
      if (fd != report) close(fd);
    }
  }

  // A missing home folder is not an error; the shell starts where the agent is.
  if (dir != nullptr && dir[0] != '\0') (void)!chdir(dir);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  execve(path, argv, envp);
  int e = errno;
  (void)!write(report, &e, sizeof e);
  _exit(127);
}

// Waits until the shell exits or the timeout passes; true when it exited.
// The child is not reaped here.
bool WaitExit(const PtyHandle& pty, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (pty.exited >= 0) {
      pollfd p{pty.exited, POLLIN, 0};
      int r = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return false;
    }
    // Without a pidfd: peek at the child's state without reaping it.
    siginfo_t info{};
    if (waitid(P_PID, pty.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pty.pid) {
      return true;
    }
    if (errno == ECHILD) return true;
    if (left.count() <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Hangs up every process still in the shell's session: background jobs,
// and a job that was being started when the shell died and so never became
// the foreground group. What a closed terminal means for them: those that
// asked to outlive it (nohup) ignore the signal, and those that left the
// session (setsid, daemons) are not in it. Linux only (/proc); elsewhere
// the jobs stay.
size_t HangUpSession(pid_t sid) {
  size_t members = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After the command name in parentheses: state ppid pgrp session ...
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    if (!(fields >> state >> ppid >> pgrp >> session) || session != sid) continue;
    if (state == "Z" || state == "X") continue;
    pid_t member = static_cast<pid_t>(std::stol(name));
    if (member == sid) continue;  // the shell itself, already ended
    kill(member, SIGHUP);
    kill(member, SIGCONT);
    ++members;
  }
  return members;
}

// Ends the shell and everything in its process group, and its foreground
// job, which job control puts in a group of its own; then hangs up what is
// left of its session.
void EndShell(PtyHandle& pty) {
  pid_t fg = tcgetpgrp(pty.master);
  auto signal_all = [&](int sig) {
    kill(-pty.pid, sig);
    kill(pty.pid, sig);
    if (fg > 0 && fg != pty.pid) kill(-fg, sig);
  };
  signal_all(SIGHUP);
  // A stopped shell or job only acts on the hangup once it runs again.
  signal_all(SIGCONT);
  if (!WaitExit(pty, kHangupGrace)) signal_all(SIGKILL);
  // The session is hung up while the shell is still a zombie, so its id
  // cannot have been given to another process yet.
  siginfo_t info{};
  while (waitid(P_PID, pty.pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // A job the shell was starting as it died may still run the shell's own
  // signal handlers, which swallow the hangup; once it has exec'd, a second
  // one ends it.
  if (HangUpSession(pty.pid) > 0) {
    std::this_thread::sleep_for(kSessionHangupRepeat);
    HangUpSession(pty.pid);
  }
  int status = 0;
  while (waitpid(pty.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

BasePTYProvider::~BasePTYProvider() {
  if (auto st = Close(); !st) Logf("Error closing shell: %s", st.error().message().c_str());
}

std::shared_ptr<PtyHandle> BasePTYProvider::Handle() const {
  std::lock_guard lock(mu_);
  return pty_;
}

int BasePTYProvider::Pid() const {
  auto pty = Handle();
  return pty ? pty->pid : 0;
}

Status BasePTYProvider::startCmd(const ShellCommand& cmd) {
  if (starting_.exchange(true)) return Fail("pty already started");
  auto failed = [&](const Error& cause) {
    starting_ = false;
    return StartFailure(cause);
  };

  // A path is handed to exec as it is, so its own error (missing, not
  // executable, not a program) is what Start reports; a bare name is searched.
  std::optional<std::string> path = cmd.path;
  if (cmd.path.find('/') == std::string::npos) path = LookPath(cmd.path);
  if (!path) return failed(ErrnoError("exec " + cmd.path, ENOENT));

  // Everything the child needs is built here: it may not allocate.
  std::vector<std::string> arg_text;
  arg_text.push_back(cmd.path);
  arg_text.insert(arg_text.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The agent's environment in its order; an inherited TERM stays, and the
  // appended one, being last, is the one shells keep.
  static char term[] = "TERM=xterm-256color";
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  envp.push_back(term);
  envp.push_back(nullptr);

  std::string home = UserHomeDir();

  rlimit lim{};
  int fd_limit = kMaxInheritedFdScan;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      lim.rlim_cur < static_cast<rlim_t>(fd_limit)) {
    fd_limit = static_cast<int>(lim.rlim_cur);
  }

  auto pty = std::make_shared<PtyHandle>();
  int slave = -1;
  int report[2] = {-1, -1};
  auto cleanup = [&] {
    CloseFd(pty->master);
    CloseFd(slave);
    CloseFd(report[0]);
    CloseFd(report[1]);
    CloseFd(pty->wake);
  };

  pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->master < 0) return failed(ErrnoError("open pseudo-terminal", errno));
  char name[128];
  if (grantpt(pty->master) != 0 || unlockpt(pty->master) != 0 ||
      ptsname_r(pty->master, name, sizeof name) != 0) {
    int e = errno;
    cleanup();
    return failed(ErrnoError("open pseudo-terminal", e));
  }
  slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int e = errno;
    cleanup();
    return failed(ErrnoError("open " + std::string(name), e));
  }
  winsize ws{};
  ws.ws_row = kInitialPtyRows;
  ws.ws_col = kInitialPtyCols;
  if (ioctl(pty->master, TIOCSWINSZ, &ws) != 0) {
    int e = errno;
    cleanup();
    return failed(ErrnoError("set terminal size", e));
  }
  pty->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pty->wake < 0 || pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return failed(ErrnoError("create descriptors", e));
  }

  // No signal handler of the agent may run in the child before exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    ExecChild(slave, report[1], path->c_str(), argv.data(), envp.data(), home.c_str(), fd_limit);
  }
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    cleanup();
    return failed(ErrnoError("fork", fork_errno));
  }
  CloseFd(slave);  // The master sees EIO only once no one holds the slave.
  CloseFd(report[1]);

  int child_errno = 0;
  ssize_t n;
  while ((n = read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  CloseFd(report[0]);
  if (n > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    return failed(ErrnoError("exec " + *path, child_errno));
  }

  pty->pid = pid;
  pty->exited = OpenPidFd(pid);
  int flags = fcntl(pty->master, F_GETFL);
  if (flags >= 0) fcntl(pty->master, F_SETFL, flags | O_NONBLOCK);

  std::lock_guard lock(mu_);
  pty_ = std::move(pty);
  return {};
}

Result<size_t> BasePTYProvider::Read(std::span<char> buf) {
  auto pty = Handle();
  if (!pty) return Fail(std::string(kPtyNotInitialized));
  if (!pty->Enter()) return std::unexpected(ClosedError("read pty"));
  InflightGuard guard(*pty);
  if (buf.empty()) return 0;

  for (;;) {
    if (!pty->shell_gone) {
      pollfd fds[3] = {{pty->master, POLLIN, 0}, {pty->wake, POLLIN, 0}, {pty->exited, POLLIN, 0}};
      int r = poll(fds, pty->exited >= 0 ? 3 : 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ErrnoError("read pty", errno));
      }
      if (fds[1].revents != 0) return std::unexpected(ClosedError("read pty"));
      if (fds[2].revents != 0) pty->shell_gone = true;
      if (fds[0].revents == 0 && !pty->shell_gone) continue;
    }
    // Readable, or the shell has exited: the master may still hold its last
    // words (a read also flushes what the kernel has not delivered yet).
    ssize_t n = read(pty->master, buf.data(), buf.size());
    if (n > 0) {
      if (!pty->shell_gone) return static_cast<size_t>(n);
      if (pty->drained.fetch_add(static_cast<size_t>(n)) < kExitDrainBytes) {
        return static_cast<size_t>(n);
      }
      return std::unexpected(ErrnoError("read pty", EIO));
    }
    if (n == 0) return std::unexpected(ErrnoError("read pty", EIO));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Another reader took the output, or the shell is gone and nothing is left.
      if (pty->shell_gone) return std::unexpected(ErrnoError("read pty", EIO));
      continue;
    }
    return std::unexpected(ErrnoError("read pty", errno));
  }
}

Result<size_t> BasePTYProvider::Write(std::string_view data) {
  auto pty = Handle();
  if (!pty) return Fail(std::string(kPtyNotInitialized));
  if (!pty->Enter()) return std::unexpected(ClosedError("write pty"));
  InflightGuard guard(*pty);

  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(pty->master, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The shell is not reading; wait for room, a Close or its exit.
      pollfd fds[3] = {{pty->master, POLLOUT, 0}, {pty->wake, POLLIN, 0}, {pty->exited, POLLIN, 0}};
      int r = poll(fds, pty->exited >= 0 ? 3 : 2, -1);
      if (r < 0 && errno != EINTR) return std::unexpected(ErrnoError("write pty", errno));
      if (fds[1].revents != 0) return std::unexpected(ClosedError("write pty"));
      if (fds[2].revents != 0) return std::unexpected(ErrnoError("write pty", EIO));
      continue;
    }
    return std::unexpected(ErrnoError("write pty", n == 0 ? EIO : errno));
  }
  return done;
}

Status BasePTYProvider::Resize(uint16_t rows, uint16_t cols) {
  auto pty = Handle();
  if (!pty) return Fail(std::string(kPtyNotInitialized));
  if (!pty->Enter()) return std::unexpected(ClosedError("resize pty"));
  InflightGuard guard(*pty);
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (ioctl(pty->master, TIOCSWINSZ, &ws) != 0) {
    return std::unexpected(ErrnoError("resize pty", errno));
  }
  return {};
}

Status BasePTYProvider::Close() {
  auto pty = Handle();
  if (!pty) return {};
  {
    // A second Close returns once the first has finished, so every caller
    // may rely on the shell being gone when Close returns.
    std::unique_lock lock(pty->mu);
    if (pty->closed) {
      pty->idle.wait(lock, [&] { return pty->close_done; });
      return {};
    }
    pty->closed = true;
  }
  uint64_t one = 1;
  (void)!write(pty->wake, &one, sizeof one);

  EndShell(*pty);

  {
    std::unique_lock lock(pty->mu);
    pty->idle.wait(lock, [&] { return pty->inflight == 0; });
  }
  Status result;
  for (int* fd : {&pty->master, &pty->wake, &pty->exited}) {
    if (*fd >= 0 && close(*fd) != 0 && result) result = std::unexpected(ErrnoError("close", errno));
    *fd = -1;
  }
  {
    std::lock_guard lock(pty->mu);
    pty->close_done = true;
  }
  pty->idle.notify_all();
  return result;
}

}  // namespace vantrel

#endif  // !defined(_WIN32)
