// Start-up latency: wall time from starting `vantrel -headless` until the
// pairing box is on its standard output, against starting /bin/true in the
// same run (the cost of process creation alone). Median of 20 runs each.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;
using Clock = std::chrono::steady_clock;

// Milliseconds from spawn until needle appears on stdout (or exit when empty).
double TimeUntil(std::vector<std::string> argv, const std::string& needle) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid;
  auto t0 = Clock::now();
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) return -1;
  close(fds[1]);
  std::string out;
  char buf[4096];
  double ms = -1;
  for (;;) {
    if (!needle.empty() && out.find(needle) != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  if (needle.empty()) ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  close(fds[0]);
  posix_spawn_file_actions_destroy(&fa);
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main() {
  // The agent must not reach a real signaling server from a benchmark.
  setenv("VANTREL_SIGNALING_URL", "ws://127.0.0.1:9/ws", 1);
  setenv("VANTREL_STUN_URL", "", 1);
  std::vector<double> agent, reference;
  for (int i = 0; i < 20; ++i) {
    agent.push_back(TimeUntil({VANTREL_BINARY_DIR "/vantrel", "-headless"}, "PIN: "));
    reference.push_back(TimeUntil({"/bin/true"}, ""));
  }
  double a = Median(agent), r = Median(reference);
  std::printf("start-up to pairing box: median %.1f ms (target < 100 ms)\n", a);
  std::printf("reference /bin/true:     median %.1f ms\n", r);
  std::printf("ratio agent/reference: %.1f\n", a / r);
  return 0;
}
