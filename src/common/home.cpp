// Home folder lookup.
#include "common/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vantrel {

// A set, non-empty HOME wins. Otherwise the password entry for the real user id is read into a
// 16384-byte buffer, and a missing or empty pw_dir counts as failure.
Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir &&
      *pw.pw_dir)
    return std::string(pw.pw_dir);
  return Fail("$HOME is not defined");
}

}  // namespace vantrel
