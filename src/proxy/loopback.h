// TCP connections to a port on this computer's loopback interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vantrel {

// A connected TCP socket. Shutdown (any thread) wakes blocked reads and
// writes; the descriptor is closed when the last reference goes away, so a
// thread blocked on it never sees a reused descriptor.
class LoopbackConn {
 public:
  explicit LoopbackConn(int fd) : fd_(fd) {}
  ~LoopbackConn();
  LoopbackConn(const LoopbackConn&) = delete;
  LoopbackConn& operator=(const LoopbackConn&) = delete;

  // Bytes read (> 0), or 0 at the end of the stream; errors as Error.
  Result<size_t> Read(char* buf, size_t len);
  Status WriteAll(std::string_view data);
  void Shutdown();
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// Connects to 127.0.0.1:port; when that is refused, to [::1]:port, because
// many development servers listen on the IPv6 loopback address only.
Result<std::shared_ptr<LoopbackConn>> DialLoopback(uint16_t port);

}  // namespace vantrel
