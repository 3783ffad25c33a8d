// System-call errors in the "op path: reason" form.
#include "common/error.h"

#include <cctype>
#include <cstring>

namespace vantrel {

// Lowers only the first letter of strerror's text, so "No such file or directory" reads "no such
// file or directory".
std::string ErrnoText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return reason;
}

// An empty path drops the space as well, so ("close", "", err) gives "close: " followed by the
// reason.
Error SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = ErrnoText(err);
  std::string m(op);
  if (!path.empty()) {
    m += ' ';
    m += path;
  }
  m += ": ";
  m += reason;
  return Error(std::move(m));
}

}  // namespace vantrel
