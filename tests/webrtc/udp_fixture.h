// Real UDP sockets on 127.0.0.1 for the transport's socket-level tests.
#pragma once

#include <gio/gio.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace vantrel::webrtc {

sockaddr_in Loopback(uint16_t port);

// A plain UDP socket on 127.0.0.1 with a receive buffer big enough for a
// whole test burst, so the kernel drops nothing the test then misses.
struct Receiver {
  Receiver();
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // The next datagram within the time limit, and its source port.
  bool Next(std::string* data, uint16_t* from_port, int timeout_ms = 2000);
  void SendTo(const std::string& data, const sockaddr_in& to) const;
  int fd = -1;
  sockaddr_in addr{};
};

// A GSocket bound to 127.0.0.1 on a free port, as libnice makes them.
GSocket* BoundGSocket(uint16_t* port);

}  // namespace vantrel::webrtc
