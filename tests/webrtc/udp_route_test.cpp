// The direct UDP route against a real socket on 127.0.0.1: a burst larger
// than one sendmmsg call arrives whole, in order and from the route's own
// socket; a cleared route sends nothing.
#include "webrtc/udp_route.h"

#include "udp_fixture.h"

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
