// The selected pair's own UDP socket and the peer's address, so that a burst
// of encrypted SCTP packets leaves in one sendmmsg call instead of one
// libnice send (a lock, an address object and a syscall) per datagram. Runs
// of equal-sized datagrams go down the stack as one segmented (GSO) send
// where the kernel and the path allow it.
// Only a direct UDP pair has a route: a relayed pair's datagrams need the
// TURN framing that libnice adds, and keep going through libnice.
#pragma once

#include <gio/gio.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace vantrel::webrtc {

class UdpRoute {
 public:
  UdpRoute() = default;
  ~UdpRoute() { Clear(); }
  UdpRoute(const UdpRoute&) = delete;
  UdpRoute& operator=(const UdpRoute&) = delete;

  // Keeps its own reference to socket. The owner must Clear the route
  // before the socket's agent closes it, so a reused descriptor number is
  // never written to.
  void Set(GSocket* socket, const sockaddr* to, socklen_t to_len);
  void Clear();
  bool Usable() const { return socket_ != nullptr; }

  // Sends the datagrams in order and returns how many the kernel took. A
  // full socket buffer drops the rest, as a congested link would; SCTP
  // retransmits them.
  size_t Send(const std::vector<std::string>& datagrams) const;

 private:
  GSocket* socket_ = nullptr;
  sockaddr_storage to_{};
  socklen_t to_len_ = 0;
  // Cleared for good once the kernel refuses a segmented send. Senders on
  // several threads may share the route.
  mutable std::atomic<bool> segment_{true};
};

}  // namespace vantrel::webrtc
