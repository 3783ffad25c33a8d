#include "webrtc/pair_reader.h"

#include <glib-unix.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

namespace vantrel::webrtc {

namespace {
// Datagrams per recvmmsg call, and the room for each. The peer's packets are
// held to about 1200 bytes; a longer one is cut and dropped.
constexpr size_t kBatch = 32;
constexpr size_t kDatagramRoom = 8192;
// A link is busy at more than this many datagrams in a millisecond: about
// 10 MB/s of full packets, well above a terminal's or a ping-pong's rate.
constexpr int kBusyDatagramsPerMs = 8;
// How long a busy reader waits for more. Even the kernel's usual cap on the
// socket's buffer (about 200 KiB) holds some 90 full datagrams: 5 ms of a
// 20 MB/s stream, five times the wait.
constexpr long kBusyWaitNs = 1'000'000;
// Waits in one dispatch before the loop gets a turn for its other sources.
constexpr int kMaxWaitsPerDispatch = 4;
}  // namespace

PairReader::PairReader(GMainContext* ctx, GSocket* socket, const sockaddr_storage& remote,
                       StunResponder responder, Handlers handlers)
    : socket_(static_cast<GSocket*>(g_object_ref(socket))),
      fd_(g_socket_get_fd(socket)),
      remote_(remote),
      responder_(std::move(responder)),
      handlers_(std::move(handlers)),
      buffers_(kBatch * kDatagramRoom) {
  records_.reserve(kBatch);
  source_ = g_unix_fd_source_new(fd_, G_IO_IN);
  // Above libnice's default priority: when the descriptor is readable, only
  // this source is dispatched, and it leaves the socket empty.
  g_source_set_priority(source_, G_PRIORITY_HIGH);
  // Nothing iterates the loop from inside a callback; a source that may
  // recurse is not blocked around its dispatch, which saves the wake-ups.
  g_source_set_can_recurse(source_, TRUE);
  g_source_set_callback(source_, G_SOURCE_FUNC(OnReadable), this, nullptr);
  g_source_attach(source_, ctx);
}

PairReader::~PairReader() {
  g_source_destroy(source_);
  g_source_unref(source_);
  g_object_unref(socket_);
}

gboolean PairReader::OnReadable(gint, GIOCondition, gpointer self) {
  return static_cast<PairReader*>(self)->Drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool PairReader::Drain() {
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> from{};
  int waits = 0;
  for (;;) {
    for (size_t k = 0; k < kBatch; ++k) {
      iov[k] = iovec{buffers_.data() + k * kDatagramRoom, kDatagramRoom};
      msgs[k] = mmsghdr{};
      msgs[k].msg_hdr.msg_name = &from[k];
      msgs[k].msg_hdr.msg_namelen = sizeof from[k];
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // empty, or an error report that this read has cleared
    }
    for (int k = 0; k < n; ++k) {
      if (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) continue;
      if (!Handle(buffers_.data() + k * kDatagramRoom, msgs[k].msg_len, from[k],
                  msgs[k].msg_hdr.msg_namelen)) {
        // The rest of this batch is lost with it, as on a lossy link: the
        // peer retransmits its check, and SCTP its data, to libnice.
        Deliver();
        auto handback = handlers_.on_handback;
        if (handback) handback();
        return false;
      }
    }
    Deliver();
    bool busy = Busy(n);
    if (static_cast<size_t>(n) == kBatch) continue;
    if (!busy || waits == kMaxWaitsPerDispatch) return true;
    ++waits;
    timespec wait{0, kBusyWaitNs};
    nanosleep(&wait, nullptr);
  }
}

bool PairReader::Busy(int n) {
  int64_t now = g_get_monotonic_time();
  if (now - window_start_us_ >= 1000) {
    window_start_us_ = now;
    window_datagrams_ = 0;
  }
  window_datagrams_ += n;
  return window_datagrams_ > kBusyDatagramsPerMs;
}

bool PairReader::Handle(const uint8_t* data, size_t size, const sockaddr_storage& from,
                        socklen_t from_len) {
  bool from_remote = FromRemote(from);
  bool stun = size > 0 && data[0] <= 3;  // RFC 7983
  std::optional<StunAnswer> answer;
  if (stun) answer = responder_.Answer(data, size, from, from_len);
  if (!from_remote) {
    // Only a plain check from another of the peer's addresses (a browser
    // keeps its other pairs alive) is answered here. Anything else from
    // elsewhere is libnice's business: a nomination that moves the
    // connection, its STUN or TURN server's replies on this same socket.
    if (!answer || answer->nominates) return false;
  }
  if (answer) {
    (void)sendto(fd_, answer->reply.data(), answer->reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&from), from_len);
  } else if (!stun && size > 0 && data[0] >= 20 && data[0] <= 63) {
    records_.emplace_back(data, size);
  }
  return true;
}

void PairReader::Deliver() {
  if (!records_.empty() && handlers_.on_dtls) handlers_.on_dtls(records_);
  records_.clear();
}

bool PairReader::FromRemote(const sockaddr_storage& from) const {
  if (from.ss_family != remote_.ss_family) return false;
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    const auto& b = reinterpret_cast<const sockaddr_in&>(remote_);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(remote_);
    return a.sin6_port == b.sin6_port &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
  }
  return false;
}

}  // namespace vantrel::webrtc
