// Error values shared by every subsystem. An operation that can fail returns
// Result<T> (std::expected); nothing is thrown across subsystems. A wrapped
// error reads "short text: cause", exactly as the log and callers expect.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

// Wrap gives "text: cause", the form of every error that carries a cause.
inline Error Wrap(std::string_view text, const Error& cause) {
  std::string m(text);
  m += ": ";
  m += cause.message();
  return Error(std::move(m));
}

// SysError describes a failed system call on a path the conventional way:
// "open /home/me/file: no space left on device" (path may be empty).
Error SysError(std::string_view op, std::string_view path, int err);
// ErrnoText is the reason alone: "connection refused".
std::string ErrnoText(int err);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected(std::move(e));
}
inline std::unexpected<Error> FailWrap(std::string_view text, const Error& cause) {
  return std::unexpected(Wrap(text, cause));
}

}  // namespace vantrel
