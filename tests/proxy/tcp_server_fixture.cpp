/*
 * Implements TcpServer. The constructor binds a loopback listening socket on a kernel-chosen port
 * and starts an acceptor thread. For each connection, the acceptor adds one slot to received_,
 * closed_ and fds_ under mu_ and starts a worker running Serve. Workers append incoming bytes or
 * mark end of stream, then notify cv_, which WaitReceived and WaitClosed wait on; slot indexes
 * follow accept order. The destructor sets stop_ and every loop polls with a 50 ms time-out, so
 * all threads see the flag and can be joined.
 */
#include "proxy/tcp_server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vantrel::testsupport {

TcpServer::TcpServer(Mode mode, int family, std::string reply)
    : mode_(mode), reply_(std::move(reply)) {
  listenFd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a new server bind even if an earlier socket on the address is still lingering.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  // Set in both branches, then reused as the in/out length for getsockname.
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    // Keeps the IPv6 socket from also taking IPv4 connections, so an AF_INET6 server is reachable
    // only on [::1].
    setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    len = sizeof *a;
  }
  // The zero-initialized address leaves the port at 0, so the kernel picks a free one.
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listenFd_, 64) != 0)
    throw std::runtime_error("listen failed");
  // Reads back the port the kernel chose.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      // The 50 ms time-out bounds how long the loop takes to notice stop_.
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // All three vectors grow together under mu_, so the same index names the same connection in
      // each.
      std::lock_guard lock(mu_);
      received_.emplace_back();
      closed_.push_back(false);
      fds_.push_back(fd);
      size_t index = received_.size() - 1;
      // index is captured by value; the worker only touches its own slot.
      workers_.emplace_back([this, fd, index] { Serve(fd, index); });
      cv_.notify_all();
    }
  });
}

void TcpServer::Serve(int fd, size_t index) {
  // Never reads, so the peer's writes pile up in the socket buffers until they fill. The
  // connection stays open until shutdown.
  if (mode_ == Mode::kNeverRead) {
    while (!stop_) {
      pollfd p{fd, 0, 0};
      poll(&p, 1, 50);
    }
    return;
  }
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Only a time-out (0) rechecks stop_. A poll error falls through to read, which then ends the
    // worker.
    if (poll(&p, 1, 50) == 0) {
      if (stop_) return;
      continue;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    std::lock_guard lock(mu_);
    // A read of 0 is end of stream; an error ends the connection the same way.
    if (n <= 0) {
      closed_[index] = true;
      cv_.notify_all();
      return;
    }
    received_[index].append(buf, static_cast<size_t>(n));
    cv_.notify_all();
    // Replies once a blank line has arrived. The responder sees every byte received so far on that
    // connection, not just the latest read.
    if (mode_ == Mode::kReplyAndClose && received_[index].find("\r\n\r\n") != std::string::npos) {
      std::string reply = responder_ ? responder_(received_[index]) : reply_;
      (void)!write(fd, reply.data(), reply.size());
      // Half-closes so the client sees end of stream. Reading goes on until the client closes too.
      shutdown(fd, SHUT_WR);
    }
  }
}

TcpServer::~TcpServer() {
  stop_ = true;
  // Joining the acceptor first guarantees workers_ no longer grows while it is iterated.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  // Descriptors are closed only after every worker has returned.
  for (int fd : fds_) close(fd);
  close(listenFd_);
}

bool TcpServer::WaitReceived(size_t i, const std::function<bool(const std::string&)>& pred,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The size check covers a connection that has not been accepted yet: the wait just continues.
  return cv_.wait_for(lock, timeout, [&] { return i < received_.size() && pred(received_[i]); });
}

bool TcpServer::WaitClosed(size_t i, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return i < closed_.size() && closed_[i]; });
}

std::string TcpServer::Received(size_t i) {
  std::lock_guard lock(mu_);
  // An index that has not been accepted yields an empty string.
  return i < received_.size() ? received_[i] : "";
}

size_t TcpServer::Accepted() {
  std::lock_guard lock(mu_);
  return received_.size();
}

}  // namespace vantrel::testsupport
