// Path completion: splitting the command line, listing the folder the last
// word points into, matching names without regard to case, and the reply.
// The shell's current folder comes from /proc, or from lsof where there is
// no /proc; lsof is run directly with fixed arguments, never through a shell.
#include "app/completion.h"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/spawn_attributes.h"
#include "providers/shell.h"

extern char** environ;

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Case folding of names for matching. Names are UTF-8 by convention, so
// letters beyond ASCII fold too (a stem "üb" finds "Über"); bytes that are
// not valid UTF-8 are compared as they are.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Decodes one UTF-8 sequence at the front of s; 0 when it is not valid.
size_t DecodeRune(std::string_view s, char32_t& out) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  size_t len;
  char32_t cp;
  if (c < 0x80) {
    out = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

void EncodeRune(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = Utf8Locale();
  while (!text.empty()) {
    char32_t cp = 0;
    size_t n = DecodeRune(text, cp);
    if (n == 0) {  // Not UTF-8: keep the byte.
      out += text[0];
      text.remove_prefix(1);
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    } else if (loc != static_cast<locale_t>(0)) {
      EncodeRune(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)), out);
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

// The common prefix is cut byte by byte, so it can end inside a character
// (café and cafè share "caf" and half of the accented letter). Such a tail
// is dropped: the phone would show it as a replacement character.
std::string TrimPartialRune(std::string text) {
  size_t end = text.size();
  size_t continuation = 0;
  while (end > 0 && continuation < 3 &&
         (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80) {
    --end;
    ++continuation;
  }
  if (end == 0) return text;
  unsigned char lead = static_cast<unsigned char>(text[end - 1]);
  size_t want = lead >= 0xF0 && lead <= 0xF4   ? 4
                : lead >= 0xE0 && lead <= 0xEF ? 3
                : lead >= 0xC2 && lead <= 0xDF ? 2
                                               : 0;
  if (want > continuation + 1) text.resize(end - 1);
  return text;
}

// The folder's entries sorted by name, byte by byte; nullopt when it cannot
// be listed.
std::optional<std::vector<std::string>> ListFolder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

// A link to a folder completes like a folder, as a shell's completion does.
bool IsFolder(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs lsof with fixed arguments and returns its standard output when it
// exits successfully within the time limit.
std::optional<std::string> RunLsof(int pid) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  vantrel::InitDefaultSignalSpawnAttributes(&attr);

  std::string pid_text = std::to_string(pid);
  const char* argv[] = {"lsof", "-a", "-p", pid_text.c_str(), "-d", "cwd", "-Fn", nullptr};
  pid_t child = 0;
  int rc = posix_spawnp(&child, "lsof", &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }

  std::string output;
  bool complete = false;
  auto deadline = std::chrono::steady_clock::now() + kLsofTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    output.append(buf, static_cast<size_t>(n));
    if (output.size() > kLsofMaxOutput) break;
  }
  close(out[0]);
  if (!complete) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

}  // namespace

std::pair<std::string, std::string> splitLastToken(std::string_view line) {
  for (size_t i = line.size(); i-- > 0;) {
    if (line[i] != ' ') continue;
    size_t backslashes = 0;
    for (size_t j = i; j > 0 && line[j - 1] == '\\'; --j) ++backslashes;
    if (backslashes % 2 == 0) {
      return {std::string(line.substr(0, i + 1)), std::string(line.substr(i + 1))};
    }
  }
  return {"", std::string(line)};
}

std::string unescapeToken(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ' ') {
      out += ' ';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string escapeToken(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ') out += '\\';
    out += c;
  }
  return out;
}

std::string longestCommonPrefix(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string prefix = names.front();
  for (size_t i = 1; i < names.size() && !prefix.empty(); ++i) {
    while (!names[i].starts_with(prefix)) prefix.pop_back();
  }
  return prefix;
}

std::string parseLsofCwd(std::string_view output) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (line.starts_with('n')) return std::string(line.substr(1));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return "";
}

std::string processCwd(int pid) {
  if (pid <= 0) return "";
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (!ec) return target.string();
  if (auto output = RunLsof(pid)) return parseLsofCwd(*output);
  return "";
}

std::string completionBaseDir(int pid) {
  std::string dir = processCwd(pid);
  if (!dir.empty()) return dir;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? "" : cwd.string();
}

std::optional<std::string> completeLine(std::string_view line, const std::string& baseDir) {
  auto [head, token] = splitLastToken(line);
  std::string word = unescapeToken(token);
  // No file name holds a NUL byte, and a path cut short at one would list
  // some other folder.
  if (word.find('\0') != std::string::npos) return std::nullopt;

  // Only the slash separates folders; a backslash is part of a name.
  size_t slash = word.rfind('/');
  std::string folder_part = slash == std::string::npos ? "" : word.substr(0, slash + 1);
  std::string stem = slash == std::string::npos ? word : word.substr(slash + 1);

  if (folder_part.starts_with('~')) {
    std::string home = UserHomeDir();
    if (!home.empty()) folder_part = home + folder_part.substr(1);
  }

  fs::path dir;
  if (folder_part.empty()) {
    dir = baseDir;
  } else if (fs::path(folder_part).is_absolute()) {
    dir = folder_part;
  } else {
    dir = (fs::path(baseDir) / folder_part).lexically_normal();
  }

  auto names = ListFolder(dir);
  if (!names) return std::nullopt;

  bool want_dot = stem.starts_with('.');
  std::string folded_stem = FoldCase(stem);
  std::vector<std::string> matches;
  for (auto& name : *names) {
    if (name.starts_with('.') && !want_dot) continue;
    if (FoldCase(name).starts_with(folded_stem)) matches.push_back(std::move(name));
  }
  if (matches.empty()) return std::nullopt;

  // The name is escaped; the space that ends a file name is not, or the
  // shell would read it as part of the name.
  std::string completion;
  if (matches.size() == 1) {
    bool folder = IsFolder((dir.empty() ? fs::path(".") : dir) / matches.front());
    completion = escapeToken(matches.front()) + (folder ? "/" : " ");
  } else {
    completion = escapeToken(TrimPartialRune(longestCommonPrefix(matches)));
  }

  size_t typed_slash = token.rfind('/');
  std::string typed_folder =
      typed_slash == std::string::npos ? "" : token.substr(0, typed_slash + 1);
  return head + typed_folder + completion;
}

Json completeReply(const std::string& newLine) {
  return Json{{"type", "complete"}, {"value", newLine}};
}

}  // namespace vantrel
