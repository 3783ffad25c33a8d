// Blocking loopback sockets with an IPv6 fallback.
#include "proxy/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/strings.h"

namespace vantrel {

// The descriptor is closed only here, once the last shared reference goes away; Shutdown never
// closes it, so a thread still blocked in Read or WriteAll keeps a valid descriptor.
LoopbackConn::~LoopbackConn() {
  close(fd_);
}

// A recv interrupted by a signal is retried. A return of 0 is passed through as the end of the
// stream, so callers must test for it as well as for an error.
Result<size_t> LoopbackConn::Read(char* buf, size_t len) {
  for (;;) {
    ssize_t n = recv(fd_, buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail(SysError("read", "", errno));
  }
}

Status LoopbackConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a peer that has gone into an EPIPE error rather than a SIGPIPE
    // for the whole process. send may take only part of data, so the loop drops what was sent and
    // tries again.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", "", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void LoopbackConn::Shutdown() {
  shutdown(fd_, SHUT_RDWR);
}

namespace {

// shown is used only in the error text; the address is built from family and port.
Result<std::shared_ptr<LoopbackConn>> Dial(int family, uint16_t port, const char* shown) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", "", errno));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    close(fd);
    return Fail(Sprintf("dial tcp %s: connect: %s", shown, ErrnoText(err).c_str()));
  }
  int one = 1;
  // TCP_NODELAY sends small writes such as keystrokes at once. A failure here is ignored because
  // the connection works without it.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_shared<LoopbackConn>(fd);
}

}  // namespace

Result<std::shared_ptr<LoopbackConn>> DialLoopback(uint16_t port) {
  std::string v4 = Sprintf("127.0.0.1:%u", port);
  auto c = Dial(AF_INET, port, v4.c_str());
  if (c) return c;
  std::string v6 = Sprintf("[::1]:%u", port);
  auto c6 = Dial(AF_INET6, port, v6.c_str());
  if (c6) return c6;
  return c;  // report the IPv4 failure, the address the user expects
}

}  // namespace vantrel
