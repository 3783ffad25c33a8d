// NativeShellProvider against real shells (/bin/sh and bash) in a real
// pseudo-terminal: what the shell starts with, resize, output ending at exit,
// Close from other threads, hangup and kill, and start failures.
#include "providers/pty_terminal.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "providers/shell_session.h"

namespace vantrel {
namespace {

using namespace pty_test;
namespace fs = std::filesystem;

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary folder, removed with everything in it.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vantrel-pty-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) fs::remove_all(path);
  }
  std::string path;
};

std::string ReadLink(const std::string& path) {
  std::error_code ec;
  auto target = fs::read_symlink(path, ec);
  return ec ? "" : target.string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits for "<tag><number>" in the output and returns the number.
int WaitForNumberAfter(OutputCollector& out, const std::string& tag) {
  std::regex re(tag + "([0-9]+)\\r?\\n");
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    std::string text = out.Output();
    if (std::regex_search(text, m, re)) return std::stoi(m[1]);
    out.WaitFor(tag, 100ms);
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Runs each test with the plain POSIX shell and with bash, the usual login
// shell, whose hangup and job handling differ.
class PtyTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-pty-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    home_env_.emplace("HOME", home_.c_str());
    shell_env_.emplace("SHELL", GetParam());
  }
  void TearDown() override {
    shell_env_.reset();
    home_env_.reset();
    fs::remove_all(home_);
  }

  // A started default shell with a reader.
  std::shared_ptr<NativeShellProvider> StartShell() {
    auto p = NewNativeShellProvider();
    auto st = p->Start();
    EXPECT_TRUE(st) << st.error().message();
    return p;
  }

  std::string home_;
  std::optional<ScopedEnv> home_env_, shell_env_;
};

TEST(PtyUnstarted, OperationsFailUntilStartAndCloseIsANoOp) {
  auto p = NewNativeShellProvider();
  char buf[16];
  auto r = p->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pty not initialized");
  auto w = p->Write("ls\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "pty not initialized");
  auto z = p->Resize(30, 100);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().message(), "pty not initialized");
  EXPECT_EQ(p->Pid(), 0);
  EXPECT_TRUE(p->Close());
  EXPECT_TRUE(p->Close());
}

TEST_P(PtyTest, StartsDefaultShellWithTermHomeSizeAndOnlyTheTerminalOpen) {
  ScopedEnv term("TERM", "dumb");
  ScopedEnv mark("VANTREL_TEST_MARK", "m1");
  // A descriptor the agent forgot to mark close-on-exec must not reach the shell.
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);
  std::string leaked_target = ReadLink("/proc/self/fd/" + std::to_string(leaked[0]));

  auto p = StartShell();
  close(leaked[0]);
  close(leaked[1]);
  int pid = p->Pid();
  ASSERT_GT(pid, 0);
  std::string proc = "/proc/" + std::to_string(pid);

  EXPECT_EQ(fs::canonical(ReadLink(proc + "/exe")), fs::canonical(GetParam()));
  EXPECT_EQ(fs::canonical(ReadLink(proc + "/cwd")), fs::canonical(home_));

  std::string env = ReadFile(proc + "/environ");
  std::vector<std::string> entries;
  for (size_t pos = 0, end; pos < env.size(); pos = end + 1) {
    end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    entries.push_back(env.substr(pos, end - pos));
  }
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), "TERM=xterm-256color");
  EXPECT_NE(std::find(entries.begin(), entries.end(), "TERM=dumb"), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), "VANTREL_TEST_MARK=m1"), entries.end());

  std::string tty = ReadLink(proc + "/fd/0");
  EXPECT_TRUE(tty.starts_with("/dev/pts/")) << tty;
  for (const auto& fd : fs::directory_iterator(proc + "/fd")) {
    std::string target = ReadLink(fd.path().string());
    EXPECT_NE(target, leaked_target) << "fd " << fd.path().filename();
    EXPECT_NE(target, "/dev/ptmx") << "fd " << fd.path().filename();
  }
  for (int fd = 1; fd <= 2; ++fd) EXPECT_EQ(ReadLink(proc + "/fd/" + std::to_string(fd)), tty);

  OutputCollector out(p);
  ASSERT_TRUE(p->Write("stty size; echo \"T=$TERM R$((20+1))\"\n"));
  EXPECT_TRUE(out.WaitFor("24 80")) << out.Output();
  EXPECT_TRUE(out.WaitFor("T=xterm-256color R21")) << out.Output();
}

TEST_P(PtyTest, MissingHomeStartsShellInAgentFolder) {
  ScopedEnv home("HOME", (home_ + "/gone").c_str());
  auto p = StartShell();
  ASSERT_GT(p->Pid(), 0);
  EXPECT_EQ(fs::canonical(ReadLink("/proc/" + std::to_string(p->Pid()) + "/cwd")),
            fs::current_path());
  EXPECT_TRUE(p->Close());
}

TEST_P(PtyTest, ResizeTakesRowsThenColumns) {
  auto p = StartShell();
  OutputCollector out(p);
  // bash reads the size and writes it back just before each prompt, which
  // would undo a resize made in between; so each resize waits for the
  // prompt, made recognisable here (the quotes keep the echo of the
  // command from matching).
  const std::string prompt = "READY> ";
  ASSERT_TRUE(p->Write("PS1='RE''ADY> '\n"));
  ASSERT_TRUE(out.WaitFor(prompt)) << out.Output();
  size_t seen = out.Output().find(prompt);
  struct Case {
    uint16_t rows, cols;
  } cases[] = {{30, 100}, {1, 65535}, {65535, 1}, {24, 80}};
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(p->Resize(c.rows, c.cols));
    // The tag comes from the shell's arithmetic, so the echo of the command
    // line never matches; the size follows it in the same line.
    ++n;
    ASSERT_TRUE(p->Write("echo \"S$((" + std::to_string(n) + ")):$(stty size)\"\n"));
    std::string want =
        "S" + std::to_string(n) + ":" + std::to_string(c.rows) + " " + std::to_string(c.cols);
    ASSERT_TRUE(out.WaitFor(want, kDeadline, seen)) << want << " in " << out.Output().substr(seen);
    seen = out.Output().find(want, seen);
    ASSERT_TRUE(out.WaitFor(prompt, kDeadline, seen)) << out.Output().substr(seen);
    seen = out.Output().find(prompt, seen);
  }
}

TEST_P(PtyTest, LargeInputAndInvalidUtf8ArriveUnchanged) {
  auto p = StartShell();
  OutputCollector out(p);
  // Output: bytes that are not UTF-8 come through as they are.
  ASSERT_TRUE(p->Write("printf 'A\\377\\376B\\n'\n"));
  EXPECT_TRUE(
      out.WaitFor("A\xff\xfe"
                  "B"))
      << out.Output();

  // Input: 1 MiB in lines of 1 KiB, invalid UTF-8 included, far more than
  // the terminal buffers, so Write must wait for room and lose nothing.
  ASSERT_TRUE(p->Write("stty -echo; wc -c\n"));
  std::string line = "\xff\xfe" + std::string(1021, 'x') + "\n";
  std::string input;
  for (int i = 0; i < 1024; ++i) input += line;
  auto n = p->Write(input);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, input.size());
  ASSERT_TRUE(p->Write("\x04"));  // End of input for wc.
  EXPECT_TRUE(out.WaitFor("1048576")) << out.Output().substr(0, 200);
}

TEST_P(PtyTest, ReadDeliversLastOutputThenFailsAndCloseReaps) {
  auto p = StartShell();
  int pid = p->Pid();
  OutputCollector out(p);
  ASSERT_TRUE(p->Write("printf 'bye%s\\n' $((40+2)); exit 3\n"));
  EXPECT_TRUE(out.WaitFor("bye42")) << out.Output();
  auto err = out.WaitForReadError();
  ASSERT_TRUE(err.has_value()) << "Read kept blocking after the shell exited";
  EXPECT_EQ(err->message(), "read pty: input/output error");
  // Exited, and left for Close to reap.
  EXPECT_TRUE(WaitGoneOrDead(pid));
  EXPECT_EQ(ProcessState(pid), 'Z');

  EXPECT_TRUE(p->Close());
  EXPECT_EQ(ProcessState(pid), 0) << "shell left as a zombie";
  EXPECT_EQ(p->Pid(), pid);
}

TEST_P(PtyTest, ReadFailsWhenShellExitsEvenIfAJobKeepsTheTerminal) {
  auto p = StartShell();
  OutputCollector out(p);
  ASSERT_TRUE(p->Write("sleep 1000 & echo JOB$((1))=$!\n"));
  int job = WaitForNumberAfter(out, "JOB1=");
  ASSERT_GT(job, 0) << out.Output();
  ASSERT_TRUE(p->Write("exit\n"));
  auto err = out.WaitForReadError();
  char job_state = ProcessState(job);
  // Closing the dead shell's terminal hangs up the job it left behind.
  EXPECT_TRUE(p->Close());
  bool job_ended = WaitGoneOrDead(job);
  if (!job_ended) kill(job, SIGKILL);
  ASSERT_TRUE(err.has_value()) << "Read kept blocking after the shell exited";
  EXPECT_EQ(err->message(), "read pty: input/output error");
  // Otherwise the kernel's EIO, not the shell's exit, ended the read.
  EXPECT_TRUE(job_state != 0 && job_state != 'Z') << "job state " << job_state;
  EXPECT_TRUE(job_ended) << "background job survived Close";
  EXPECT_TRUE(WaitSessionEmpty(p->Pid()).empty());
}

TEST_P(PtyTest, CloseHangsUpBackgroundJobs) {
  auto p = StartShell();
  OutputCollector out(p);
  // dash leaves its jobs alone when hung up; bash passes the hangup on.
  ASSERT_TRUE(p->Write("sleep 1000 & echo JOB$((2))=$!\n"));
  int job = WaitForNumberAfter(out, "JOB2=");
  ASSERT_GT(job, 0) << out.Output();
  EXPECT_TRUE(p->Close());
  bool job_ended = WaitGoneOrDead(job);
  if (!job_ended) kill(job, SIGKILL);
  EXPECT_TRUE(job_ended) << "background job survived Close";
  EXPECT_TRUE(WaitSessionEmpty(p->Pid()).empty());
}

TEST_P(PtyTest, CloseFromOtherThreadsUnblocksReadAndWrite) {
  auto p = StartShell();
  int pid = p->Pid();
  OutputCollector out(p);
  // The shell stops reading its input, so a large write fills the terminal
  // and blocks.
  ASSERT_TRUE(p->Write("stty raw -echo; echo S$((3+3)); sleep 1000\n"));
  ASSERT_TRUE(out.WaitFor("S6")) << out.Output();
  std::optional<Result<size_t>> write_result;
  std::thread writer([&] { write_result = p->Write(std::string(1 << 20, 'x')); });

  Status first, second;
  std::thread closer1([&] { first = p->Close(); });
  std::thread closer2([&] { second = p->Close(); });
  closer1.join();
  closer2.join();
  writer.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);

  auto err = out.WaitForReadError();
  ASSERT_TRUE(err.has_value()) << "Read still blocked after Close";
  EXPECT_EQ(err->message(), "read pty: file already closed");
  ASSERT_TRUE(write_result.has_value());
  ASSERT_FALSE(*write_result) << "a 1 MiB write finished although the shell never read it";
  EXPECT_EQ(write_result->error().message(), "write pty: file already closed");

  EXPECT_EQ(ProcessState(pid), 0) << "shell left as a zombie";
  EXPECT_TRUE(WaitSessionEmpty(pid).empty()) << "the foreground sleep outlived Close";
  EXPECT_EQ(p->Pid(), pid);
  EXPECT_EQ(p->Write("x").error().message(), "write pty: file already closed");
  EXPECT_FALSE(p->Resize(10, 10));
  EXPECT_TRUE(p->Close());
}

TEST_P(PtyTest, CloseKillsShellAndForegroundJobThatIgnoreHangup) {
  auto p = StartShell();
  int pid = p->Pid();
  OutputCollector out(p);
  // Job control puts the job in a process group of its own, and an ignored
  // hangup survives exec, so only an explicit kill of that group ends it.
  ASSERT_TRUE(p->Write("trap '' HUP\n"));
  ASSERT_TRUE(p->Write("sh -c 'trap \"\" HUP; echo FG$((6*7))=$$; exec sleep 1000'\n"));
  int job = WaitForNumberAfter(out, "FG42=");
  ASSERT_GT(job, 0) << out.Output();

  // Two closers at once: whichever returns second (without doing the
  // work) must still find the shell reaped, although the hangup grace
  // keeps the first busy for a while.
  auto start = std::chrono::steady_clock::now();
  char state_after[2] = {'?', '?'};
  Status closed[2];
  std::thread closers[2];
  for (int i = 0; i < 2; ++i) {
    closers[i] = std::thread([&, i] {
      closed[i] = p->Close();
      state_after[i] = ProcessState(pid);
    });
  }
  for (auto& t : closers) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(closed[i]);
    EXPECT_EQ(state_after[i], 0) << "shell still there when Close " << i << " returned";
  }
  bool job_ended = WaitGoneOrDead(job);
  if (!job_ended) kill(job, SIGKILL);
  EXPECT_TRUE(job_ended) << "foreground job survived Close";
  EXPECT_TRUE(WaitSessionEmpty(pid).empty());
}

INSTANTIATE_TEST_SUITE_P(Shells, PtyTest, ::testing::Values("/bin/sh", "/bin/bash"),
                         [](const auto& info) { return fs::path(info.param).filename().string(); });

TEST(PtyStart, FailuresAreReportedAndLeaveNothingBehind) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());

  std::string not_executable = dir.path + "/plain";
  std::ofstream(not_executable) << "echo hi\n";
  std::string not_a_program = dir.path + "/binary";
  std::ofstream(not_a_program) << "\177ELF\1\2garbage";  // an ELF header cut short
  chmod(not_a_program.c_str(), 0755);

  struct Case {
    std::string path, want;
  } cases[] = {
      {"/nonexistent/shell",
       "failed to start conpty: exec /nonexistent/shell: no such file or directory"},
      {"vantrel-no-such-shell",
       "failed to start conpty: exec vantrel-no-such-shell: no such file or directory"},
      {not_executable, "failed to start conpty: exec " + not_executable + ": permission denied"},
      {not_a_program, "failed to start conpty: exec " + not_a_program + ": exec format error"},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<CommandProvider>(ShellCommand{c.path, {}});
    auto st = p->Start();
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(p->Pid(), 0);
    char buf[8];
    EXPECT_EQ(p->Read(buf).error().message(), "pty not initialized");
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "child left unreaped for " << c.path;
    EXPECT_EQ(errno, ECHILD);
  }
}

size_t OpenDescriptorCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(PtyStart, StartAndCloseLeaveNoDescriptorsBehind) {
  ScopedEnv shell("SHELL", "/bin/sh");
  size_t before = OpenDescriptorCount();
  for (int i = 0; i < 10; ++i) {
    auto p = NewNativeShellProvider();
    ASSERT_TRUE(p->Start());
    // Half of them end on their own first, the other half are closed running.
    if (i % 2 == 0) {
      OutputCollector out(p);
      ASSERT_TRUE(p->Write("exit\n"));
      ASSERT_TRUE(out.WaitForReadError().has_value());
    }
    EXPECT_TRUE(p->Close());
    auto failed = std::make_shared<CommandProvider>(ShellCommand{"/nonexistent/shell", {}});
    EXPECT_FALSE(failed->Start());
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(PtyStart, NoDescriptorLeftForTheTerminal) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own while checking
  // memory, and misreports everything once none is left.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime uses";
#endif
  ScopedEnv shell("SHELL", "/bin/sh");
  auto p = NewNativeShellProvider();
  // The lowest free descriptor becomes the limit, so the terminal's master
  // is the first descriptor that cannot be opened.
  int probe = open("/dev/null", O_RDONLY);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto st = p->Start();
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to start conpty: open pseudo-terminal: too many open files");
  EXPECT_EQ(p->Pid(), 0);
}

TEST(SpawnHygiene, ChildGetsDefaultSignalsAndAnEmptySignalMask) {
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  auto p = std::make_shared<CommandProvider>(ShellCommand{"/bin/cat", {"/proc/self/status"}});
  auto st = p->Start();

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGPIPE, old_pipe);
  ASSERT_TRUE(st) << st.error().message();

  OutputCollector out(p);
  ASSERT_TRUE(out.WaitForReadError().has_value());
  std::smatch blk, ign;
  std::string status = out.Output();
  ASSERT_TRUE(std::regex_search(status, blk, std::regex("SigBlk:\\s*([0-9a-f]+)"))) << status;
  ASSERT_TRUE(std::regex_search(status, ign, std::regex("SigIgn:\\s*([0-9a-f]+)"))) << status;
  EXPECT_EQ(std::stoull(blk[1], nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(ign[1], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(DefaultShell, PrefersShellVariableThenUserDatabaseThenBinSh) {
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  std::string db_shell = pw->pw_shell ? pw->pw_shell : "";
  bool db_usable = !db_shell.empty() && access(db_shell.c_str(), X_OK) == 0 &&
                   !db_shell.ends_with("/nologin") && !db_shell.ends_with("/false");
  std::string fallback = db_usable ? db_shell : "/bin/sh";

  struct Case {
    const char* shell;
    std::string want;
  } cases[] = {
      {"/bin/sh", "/bin/sh"},         {nullptr, fallback},       {"", fallback},
      {"/nonexistent/zsh", fallback}, {"/etc/passwd", fallback},  // exists but not executable
  };
  for (const auto& c : cases) {
    ScopedEnv env("SHELL", c.shell);
    auto cmd = defaultShell();
    EXPECT_EQ(cmd.path, c.want) << (c.shell ? c.shell : "(unset)");
    EXPECT_TRUE(cmd.args.empty());
  }
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv bare("SHELL", "sh");
  EXPECT_EQ(defaultShell().path, "/usr/bin/sh");
}

TEST(UserHomeDir, PrefersHomeVariableThenUserDatabase) {
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  {
    ScopedEnv home("HOME", "/tmp/somewhere");
    EXPECT_EQ(UserHomeDir(), "/tmp/somewhere");
  }
  ScopedEnv home("HOME", "");
  EXPECT_EQ(UserHomeDir(), pw->pw_dir);
}

}  // namespace
}  // namespace vantrel
