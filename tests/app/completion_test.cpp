// Path completion over a temporary folder tree, the text operations it is
// built from, and the shell's current folder as the base of completion.
#include "app/completion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "providers/pty_terminal.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-complete-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl);
    base_ = root_ / "work";
    home_ = root_ / "home";
    if (const char* h = getenv("HOME")) old_home_ = h;
    setenv("HOME", home_.c_str(), 1);

    for (auto dir : {"Documents", "downloads", "My Documents", "My Downloads", ".config", "sub",
                     "sub/inside", "only"}) {
      fs::create_directories(base_ / dir);
    }
    fs::create_directories(home_ / "Desktop");
    for (auto file :
         {"readme.txt", ".hidden", "space name.txt", "C:\\Users\\me", "café", "cafè", "Über.txt",
          "sub/inner.txt", "sub/.x", "My Documents/notes.md", "only/alpha", "only/.dot"}) {
      std::ofstream(base_ / file) << "x";
    }
    fs::create_directory_symlink(base_ / "Documents", base_ / "linkdir");
  }
  void TearDown() override {
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    fs::remove_all(root_);
  }

  fs::path root_, base_, home_;
  std::optional<std::string> old_home_;
};

TEST_F(CompletionTest, CompletesLastWordAgainstFolderTree) {
  std::string abs = base_.string();
  struct Case {
    std::string line;
    std::optional<std::string> want;
    std::string in = "";  // subfolder of the base to complete in
  } cases[] = {
      {"cd Doc", "cd Documents/"},
      {"type rea", "type readme.txt "},
      {"cat spa", "cat space\\ name.txt "},
      // Common prefix of "My Documents" and "My Downloads", escaped again.
      {"cd My\\ Do", "cd My\\ Do"},
      // Documents and downloads match "do" without regard to case but share
      // no prefix: the typed stem is replaced by nothing.
      {"cd do", "cd "},
      {"cd My\\ Documents/no", "cd My\\ Documents/notes.md "},
      {"echo x; cat sub/inn", "echo x; cat sub/inner.txt "},
      {"ls sub/", "ls sub/in"},
      {"ls sub/../rea", "ls sub/../readme.txt "},
      {"ls " + abs + "/sub/ins", "ls " + abs + "/sub/inside/"},
      {"ls ~/De", "ls ~/Desktop/"},
      {"cd lin", "cd linkdir/"},
      // Dot names only for a stem that starts with a dot.
      {"cat .h", "cat .hidden "},
      {"cat h", std::nullopt},
      {"ls .", "ls ."},
      {"ls ", "ls alpha ", "only"},
      {"ls .", "ls .dot ", "only"},
      // A backslash is part of the name, never a folder separator.
      {"type C:\\Us", "type C:\\Users\\me "},
      {"type C:\\Users\\", "type C:\\Users\\me "},
      // Case folding beyond ASCII; a shared prefix never ends inside a character.
      {"cat üb", "cat Über.txt "},
      {"ls caf", "ls caf"},
      {"cd nope/x", std::nullopt},
      {"cd zzz", std::nullopt},
      {"cd readme.txt/", std::nullopt},
      {std::string("cat sub\0/inn", 12), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = completeLine(c.line, (base_ / c.in).string());
    EXPECT_EQ(got, c.want) << "line \"" << c.line << "\" in " << c.in;
  }
}

TEST_F(CompletionTest, EmptyBaseUsesAgentWorkingFolder) {
  auto old = fs::current_path();
  fs::current_path(base_ / "sub");
  auto got = completeLine("cat inn", "");
  fs::current_path(old);
  EXPECT_EQ(got, "cat inner.txt ");
}

TEST_F(CompletionTest, FollowsTheShellsCurrentFolder) {
  setenv("HOME", base_.c_str(), 1);
  const char* old_shell = getenv("SHELL");
  std::optional<std::string> saved_shell =
      old_shell ? std::optional<std::string>(old_shell) : std::nullopt;
  setenv("SHELL", "/bin/sh", 1);
  auto shell = NewNativeShellProvider();
  auto st = shell->Start();
  if (saved_shell) {
    setenv("SHELL", saved_shell->c_str(), 1);
  } else {
    unsetenv("SHELL");
  }
  ASSERT_TRUE(st) << st.error().message();

  // The shell starts in the home folder, then moves; completion follows it.
  EXPECT_EQ(completionBaseDir(shell->Pid()), base_.string());
  EXPECT_EQ(completeLine("cat inn", completionBaseDir(shell->Pid())), std::nullopt);
  ASSERT_TRUE(shell->Write("cd sub\n"));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (completionBaseDir(shell->Pid()) != (base_ / "sub").string() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(completeLine("cat inn", completionBaseDir(shell->Pid())), "cat inner.txt ");
  EXPECT_TRUE(shell->Close());

  // No shell (never started, or gone): the agent's own folder.
  EXPECT_EQ(completionBaseDir(0), fs::current_path().string());
}

TEST(ProcessCwd, ReadsProcOrNothing) {
  EXPECT_EQ(processCwd(getpid()), fs::current_path().string());
  EXPECT_EQ(processCwd(0), "");
  EXPECT_EQ(processCwd(-4), "");
  // A process id above the kernel's limit never exists; lsof finds nothing.
  EXPECT_EQ(processCwd(1 << 30), "");
}

TEST(ParseLsofCwd, FirstNameLine) {
  EXPECT_EQ(parseLsofCwd("p4242\nfcwd\nn/home/me/My Projects\n"), "/home/me/My Projects");
  EXPECT_EQ(parseLsofCwd("p1\nn/first\nn/second"), "/first");
  EXPECT_EQ(parseLsofCwd("p1\nfcwd\n"), "");
  EXPECT_EQ(parseLsofCwd(""), "");
}

TEST(CompletionText, SplitLastTokenStopsAtUnescapedSpace) {
  struct Case {
    std::string line, head, token;
  } cases[] = {
      {"cd My\\ Do", "cd ", "My\\ Do"},
      {"abc", "", "abc"},
      {"", "", ""},
      {"ls ", "ls ", ""},
      {"a b\\\\ c", "a b\\\\ ", "c"},  // an escaped backslash, then a real space
      {"a\\\\\\ b", "", "a\\\\\\ b"},  // three backslashes: the space is escaped
      {"git commit -m x", "git commit -m ", "x"},
  };
  for (const auto& c : cases) {
    auto [head, token] = splitLastToken(c.line);
    EXPECT_EQ(head, c.head) << c.line;
    EXPECT_EQ(token, c.token) << c.line;
  }
}

TEST(CompletionText, EscapeUnescapeAndCommonPrefix) {
  EXPECT_EQ(escapeToken("My Documents 2"), "My\\ Documents\\ 2");
  EXPECT_EQ(unescapeToken("My\\ Documents\\ 2"), "My Documents 2");
  EXPECT_EQ(unescapeToken("C:\\Users\\"), "C:\\Users\\");
  EXPECT_EQ(unescapeToken(escapeToken("a  b\\c")), "a  b\\c");

  EXPECT_EQ(longestCommonPrefix({}), "");
  EXPECT_EQ(longestCommonPrefix({"alpha"}), "alpha");
  EXPECT_EQ(longestCommonPrefix({"abcd", "abce", "ab"}), "ab");
  EXPECT_EQ(longestCommonPrefix({"Documents", "documents"}), "");
  EXPECT_EQ(longestCommonPrefix({"x", "", "x"}), "");
}

TEST(CompletionText, ReplyDocument) {
  EXPECT_EQ(ToText(completeReply("cd My\\ Do")),
            "{\"type\":\"complete\",\"value\":\"cd My\\\\ Do\"}");
}

}  // namespace
}  // namespace vantrel
