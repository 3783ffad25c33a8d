// The direct UDP route against a real socket on 127.0.0.1: a burst larger
// than one sendmmsg call arrives whole, in order and from the route's own
// socket; a cleared route sends nothing.
#include "webrtc/udp_route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vantrel::webrtc {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A plain UDP socket on 127.0.0.1 with a receive buffer big enough for the
// whole burst, so the kernel drops nothing the test then misses.
struct Receiver {
  Receiver() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    addr = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Receiver() { close(fd); }
  // The next datagram within the time limit, and its source port.
  bool Next(std::string* data, uint16_t* from_port, int timeout_ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    data->assign(buf, static_cast<size_t>(n));
    *from_port = ntohs(from.sin_port);
    return true;
  }
  int fd = -1;
  sockaddr_in addr{};
};

GSocket* BoundGSocket(uint16_t* port) {
  GSocket* s =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  sockaddr_in a = Loopback(0);
  GSocketAddress* ga = g_socket_address_new_from_native(&a, sizeof a);
  g_socket_bind(s, ga, FALSE, nullptr);
  g_object_unref(ga);
  GSocketAddress* local = g_socket_get_local_address(s, nullptr);
  *port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
  g_object_unref(local);
  return s;
}

TEST(UdpRoute, SendsABurstInOrderFromTheSelectedSocket) {
  Receiver rx;
  uint16_t port = 0;
  GSocket* socket = BoundGSocket(&port);
  UdpRoute route;
  EXPECT_FALSE(route.Usable());
  route.Set(socket, reinterpret_cast<sockaddr*>(&rx.addr), sizeof rx.addr);
  g_object_unref(socket);  // the route holds its own reference
  ASSERT_TRUE(route.Usable());

  // More datagrams than one sendmmsg call takes, of varied sizes, each
  // carrying its index and a NUL byte.
  std::vector<std::string> burst;
  for (int i = 0; i < 150; ++i) {
    std::string d = std::to_string(i) + '\0' + std::string(static_cast<size_t>(i * 8), 'x');
    burst.push_back(d);
  }
  EXPECT_EQ(route.Send(burst), burst.size());
  for (size_t i = 0; i < burst.size(); ++i) {
    std::string got;
    uint16_t from = 0;
    ASSERT_TRUE(rx.Next(&got, &from)) << "datagram " << i << " never arrived";
    EXPECT_EQ(got, burst[i]) << "datagram " << i;
    EXPECT_EQ(from, port);
  }

  route.Clear();
  EXPECT_FALSE(route.Usable());
  EXPECT_EQ(route.Send({"after clear"}), 0u);
  std::string got;
  uint16_t from = 0;
  EXPECT_FALSE(rx.Next(&got, &from, 200)) << "a cleared route sent " << got;
}

TEST(UdpRoute, RefusesAnAddressThatDoesNotFit) {
  uint16_t port = 0;
  GSocket* socket = BoundGSocket(&port);
  UdpRoute route;
  sockaddr_in a = Loopback(9);
  route.Set(socket, reinterpret_cast<sockaddr*>(&a), 0);
  EXPECT_FALSE(route.Usable());
  route.Set(socket, nullptr, sizeof a);
  EXPECT_FALSE(route.Usable());
  g_object_unref(socket);
}

}  // namespace
}  // namespace vantrel::webrtc
