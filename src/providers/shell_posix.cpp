// The default shell and the home folder on POSIX systems: from the
// environment first, then from the user database, as a terminal emulator
// would choose them.
#if !defined(_WIN32)

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "providers/shell.h"

namespace vantrel {
namespace {

// The user database entry of the current user, or nullopt. getpwuid_r keeps
// this safe when several terminals start at once.
struct PasswdEntry {
  std::string home;
  std::string shell;
};

std::optional<PasswdEntry> CurrentUser() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return PasswdEntry{pw.pw_dir ? pw.pw_dir : "", pw.pw_shell ? pw.pw_shell : ""};
  }
}

bool IsExecutableFile(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

// Accounts that must not log in carry a shell that only prints a refusal
// and exits; a terminal would restart it forever.
bool IsNoLoginShell(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base == "nologin" || base == "false";
}

}  // namespace

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current folder, by old convention.
    std::string path = dir.empty() ? std::string(".") : std::string(dir);
    path += '/';
    path += name;
    if (IsExecutableFile(path)) return path;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

ShellCommand defaultShell() {
  if (const char* env = std::getenv("SHELL"); env && *env) {
    if (auto path = LookPath(env)) return ShellCommand{*path, {}};
  }
  if (auto user = CurrentUser(); user && !user->shell.empty() && !IsNoLoginShell(user->shell)) {
    if (auto path = LookPath(user->shell)) return ShellCommand{*path, {}};
  }
  return ShellCommand{"/bin/sh", {}};
}

std::string UserHomeDir() {
  if (const char* env = std::getenv("HOME"); env && *env) return env;
  if (auto user = CurrentUser()) return user->home;
  return "";
}

}  // namespace vantrel

#endif  // !defined(_WIN32)
