#include "webrtc/udp_route.h"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace vantrel::webrtc {

namespace {
// Datagrams per sendmmsg call; a burst rarely holds more.
constexpr size_t kChunk = 64;
}  // namespace

void UdpRoute::Set(GSocket* socket, const sockaddr* to, socklen_t to_len) {
  Clear();
  if (!socket || !to || to_len == 0 || to_len > sizeof to_) return;
  socket_ = static_cast<GSocket*>(g_object_ref(socket));
  std::memcpy(&to_, to, to_len);
  to_len_ = to_len;
}

void UdpRoute::Clear() {
  if (socket_) g_object_unref(socket_);
  socket_ = nullptr;
  to_len_ = 0;
}

size_t UdpRoute::Send(const std::vector<std::string>& datagrams) const {
  if (!socket_) return 0;
  int fd = g_socket_get_fd(socket_);
  std::array<mmsghdr, kChunk> msgs{};
  std::array<iovec, kChunk> iov{};
  size_t next = 0, sent = 0;
  while (next < datagrams.size()) {
    size_t n = std::min(kChunk, datagrams.size() - next);
    for (size_t k = 0; k < n; ++k) {
      const std::string& d = datagrams[next + k];
      iov[k] = iovec{const_cast<char*>(d.data()), d.size()};
      msgs[k] = mmsghdr{};
      msgs[k].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to_);
      msgs[k].msg_hdr.msg_namelen = to_len_;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int r = sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      next += static_cast<size_t>(r);
      sent += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      break;
    } else {
      ++next;  // an ICMP error reported on this datagram: skip it, send the rest
    }
  }
  return sent;
}

}  // namespace vantrel::webrtc
