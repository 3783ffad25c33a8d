#include "webrtc/udp_route.h"

#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace vantrel::webrtc {

namespace {
// Messages per sendmmsg call, and datagrams in all of them together.
constexpr size_t kMessages = 64;
constexpr size_t kDatagrams = 256;
// The kernel's limits for one segmented send: segments, and the payload of
// one IP packet.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

// How many datagrams from first on can leave as one segmented send: a run
// of equal sizes, and at most one shorter datagram to end it.
size_t RunLength(const std::vector<std::string>& datagrams, size_t first, size_t limit) {
  size_t seg = datagrams[first].size();
  size_t n = 1, bytes = seg;
  while (first + n < datagrams.size() && n < limit) {
    size_t size = datagrams[first + n].size();
    if (size > seg || size == 0 || bytes + size > kMaxSegmentedBytes) break;
    ++n;
    bytes += size;
    if (size < seg) break;
  }
  return n;
}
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
  bool segment = segment_.load(std::memory_order_relaxed);
  constexpr size_t kControl = CMSG_SPACE(sizeof(uint16_t));
  std::array<mmsghdr, kMessages> msgs{};
  std::array<iovec, kDatagrams> iov{};
  std::array<std::array<char, kControl>, kMessages> control{};
  std::array<size_t, kMessages> counts{};
  size_t next = 0, sent = 0;
  while (next < datagrams.size()) {
    size_t m = 0, used = 0, at = next;
    while (m < kMessages && used < kDatagrams && at < datagrams.size()) {
      size_t n = segment ? RunLength(datagrams, at, std::min(kMaxSegments, kDatagrams - used)) : 1;
      msgs[m] = mmsghdr{};
      msghdr& h = msgs[m].msg_hdr;
      h.msg_name = const_cast<sockaddr_storage*>(&to_);
      h.msg_namelen = to_len_;
      h.msg_iov = &iov[used];
      h.msg_iovlen = n;
      for (size_t k = 0; k < n; ++k) {
        const std::string& d = datagrams[at + k];
        iov[used + k] = iovec{const_cast<char*>(d.data()), d.size()};
      }
      if (n > 1) {
        // The kernel cuts the payload into datagrams of the first one's
        // size: one trip down the stack for the whole run.
        h.msg_control = control[m].data();
        h.msg_controllen = kControl;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        auto seg = static_cast<uint16_t>(datagrams[at].size());
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      counts[m] = n;
      used += n;
      at += n;
      ++m;
    }
    int r = sendmmsg(fd, msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      for (int k = 0; k < r; ++k) {
        next += counts[static_cast<size_t>(k)];
        sent += counts[static_cast<size_t>(k)];
      }
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      break;
    } else if (r < 0 && counts[0] > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
      // No segmentation on this path (an old kernel, a device without
      // checksum offload, a smaller MTU): send datagram by datagram.
      segment_ = false;
      segment = false;
    } else {
      next += counts[0];  // an ICMP error reported on this send: skip it, send the rest
    }
  }
  return sent;
}

}  // namespace vantrel::webrtc
