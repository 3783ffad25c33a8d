#include "udp_fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::webrtc {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

Receiver::Receiver() {
  fd = socket(AF_INET, SOCK_DGRAM, 0);
  // The requested size is 4 MiB. Neither this nor the bind below is checked.
  int size = 4 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  addr = Loopback(0);
  // Port 0 lets the kernel pick a free port, and getsockname then writes the actual port back into
  // addr.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
}

Receiver::~Receiver() { close(fd); }

bool Receiver::Next(std::string* data, uint16_t* from_port, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // poll returns 0 on timeout and -1 on error, so both count as no datagram. With one descriptor,
  // only 1 means readable.
  if (poll(&p, 1, timeout_ms) != 1) return false;
  // A datagram longer than 2048 bytes comes back truncated to this size.
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return false;
  data->assign(buf, static_cast<size_t>(n));
  *from_port = ntohs(from.sin_port);
  return true;
}

// The send result is discarded, so a failed send only shows up as nothing arriving.
void Receiver::SendTo(const std::string& data, const sockaddr_in& to) const {
  (void)sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

GSocket* BoundGSocket(uint16_t* port) {
  GSocket* s =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  sockaddr_in a = Loopback(0);
  // The native address is wrapped only for the bind and released right after. Bind errors are not
  // reported because the error argument is null.
  GSocketAddress* ga = g_socket_address_new_from_native(&a, sizeof a);
  g_socket_bind(s, ga, FALSE, nullptr);
  g_object_unref(ga);
  // g_socket_get_local_address returns a new reference, so it is unreffed once the kernel-assigned
  // port has been read.
  GSocketAddress* local = g_socket_get_local_address(s, nullptr);
  *port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
  g_object_unref(local);
  return s;
}

}  // namespace vantrel::webrtc
