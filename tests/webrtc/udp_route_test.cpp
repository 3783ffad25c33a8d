// The direct UDP route against a real socket on 127.0.0.1: a burst larger
// than one sendmmsg call arrives whole, in order and from the route's own
// socket, also where the kernel refuses segmented sends; a cleared route
// sends nothing.
#include "webrtc/udp_route.h"

#include "udp_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vantrel::webrtc {
namespace {

// Datagrams of the given sizes, each starting with its index and a NUL byte.
std::vector<std::string> Burst(const std::vector<size_t>& sizes) {
  std::vector<std::string> burst;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string d = std::to_string(i) + '\0';
    d.resize(std::max(sizes[i], d.size()), static_cast<char>('a' + i % 26));
    burst.push_back(d);
  }
  return burst;
}

std::vector<size_t> Repeat(std::vector<size_t> sizes, size_t size, size_t times) {
  sizes.insert(sizes.end(), times, size);
  return sizes;
}

TEST(UdpRoute, SendsABurstInOrderFromTheSelectedSocket) {
  // Varied sizes, more than one system call takes; and the shape of SCTP's
  // output, where runs of full packets leave as one segmented send: runs
  // longer than the kernel's limit for one, shorter packets that end a run,
  // a longer one after a short one.
  std::vector<size_t> varied;
  for (size_t i = 0; i < 150; ++i) varied.push_back(i * 8);
  std::vector<size_t> runs = Repeat({}, 1229, 5);
  runs.push_back(700);
  runs = Repeat(runs, 1229, 130);
  runs.push_back(40);
  runs.push_back(40);
  runs.push_back(1229);
  runs = Repeat(runs, 90, 3);
  runs.push_back(1229);
  // A socket without UDP checksums is one the kernel will not segment for
  // (EINVAL): the route must go on datagram by datagram, losing nothing.
  struct Case {
    const std::vector<size_t>& sizes;
    bool refuses_segments;
  };
  for (const Case& c : {Case{varied, false}, Case{runs, false}, Case{runs, true}}) {
    SCOPED_TRACE(c.refuses_segments ? "kernel refuses segmented sends" : "segmented sends");
    const auto& sizes = c.sizes;
    Receiver rx;
    uint16_t port = 0;
    GSocket* socket = BoundGSocket(&port);
    int no_check = 1;
    if (c.refuses_segments) {
      ASSERT_EQ(setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_NO_CHECK, &no_check,
                           sizeof no_check),
                0);
    }
    UdpRoute route;
    EXPECT_FALSE(route.Usable());
    route.Set(socket, reinterpret_cast<sockaddr*>(&rx.addr), sizeof rx.addr);
    g_object_unref(socket);  // the route holds its own reference
    ASSERT_TRUE(route.Usable());

    auto burst = Burst(sizes);
    EXPECT_EQ(route.Send(burst), burst.size());
    for (size_t i = 0; i < burst.size(); ++i) {
      std::string got;
      uint16_t from = 0;
      ASSERT_TRUE(rx.Next(&got, &from)) << "datagram " << i << " never arrived";
      ASSERT_EQ(got, burst[i]) << "datagram " << i;
      EXPECT_EQ(from, port);
    }

    route.Clear();
    EXPECT_FALSE(route.Usable());
    EXPECT_EQ(route.Send({"after clear"}), 0u);
    std::string got;
    uint16_t from = 0;
    EXPECT_FALSE(rx.Next(&got, &from, 200)) << "a cleared route sent " << got;
  }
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
