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
// A link is busy at more than this many bytes in a millisecond, 10 MB/s:
// well above a terminal's or a ping-pong's rate. Counted in bytes, not
// datagrams, so that the acknowledgements of what we send, however many,
// never make the reader wait: delaying them holds back our own sending and
// costs more wake-ups than it saves.
constexpr size_t kBusyBytesPerMs = 10'000;
// How long a busy reader waits for more. Even the kernel's usual cap on the
// socket's buffer (about 200 KiB) holds some 90 full datagrams: 5 ms of a
// 20 MB/s stream, five times the wait.
constexpr long kBusyWaitNs = 1'000'000;
// Waits in one dispatch before the loop gets a turn for its other sources.
constexpr int kMaxWaitsPerDispatch = 4;
// The peer's addresses remembered besides the selected one; an offer holds
// a few candidates per network interface.
constexpr size_t kMaxPeerAddresses = 16;

bool SameAddress(const sockaddr_storage& x, const sockaddr_storage& y) {
  if (x.ss_family != y.ss_family) return false;
  if (x.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(x);
    const auto& b = reinterpret_cast<const sockaddr_in&>(y);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (x.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(x);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(y);
    return a.sin6_port == b.sin6_port &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
  }
  return false;
}

bool Contains(const std::vector<sockaddr_storage>& list, const sockaddr_storage& a) {
  for (const auto& x : list)
    if (SameAddress(x, a)) return true;
  return false;
}
}  // namespace

PairReader::PairReader(GMainContext* ctx, GSocket* socket, const sockaddr_storage& remote,
                       StunResponder responder, Handlers handlers,
                       std::vector<sockaddr_storage> settled)
    : socket_(static_cast<GSocket*>(g_object_ref(socket))),
      fd_(g_socket_get_fd(socket)),
      remote_(remote),
      settled_(std::move(settled)),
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
    // The first datagram that libnice must see decides the hand-back; the
    // rest of the batch is still handled.
    std::optional<Verdict> handback;
    std::optional<sockaddr_storage> nominator;
    size_t bytes = 0;
    for (int k = 0; k < n; ++k) {
      bytes += msgs[k].msg_len;
      if (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) continue;
      Verdict v = Handle(buffers_.data() + k * kDatagramRoom, msgs[k].msg_len, from[k],
                         msgs[k].msg_hdr.msg_namelen);
      if (v == Verdict::kTaken || handback) continue;
      handback = v;
      if (v == Verdict::kNomination) nominator = from[k];
    }
    Deliver();
    if (handback) {
      auto on_handback = handlers_.on_handback;
      if (on_handback) on_handback(nominator);
      return false;
    }
    bool busy = Busy(bytes);
    if (static_cast<size_t>(n) == kBatch) continue;
    if (!busy || waits == kMaxWaitsPerDispatch) return true;
    ++waits;
    timespec wait{0, kBusyWaitNs};
    nanosleep(&wait, nullptr);
  }
}

bool PairReader::Busy(size_t bytes) {
  int64_t now = g_get_monotonic_time();
  if (now - window_start_us_ >= 1000) {
    window_start_us_ = now;
    window_bytes_ = 0;
  }
  window_bytes_ += bytes;
  return window_bytes_ > kBusyBytesPerMs;
}

PairReader::Verdict PairReader::Handle(const uint8_t* data, size_t size,
                                       const sockaddr_storage& from, socklen_t from_len) {
  bool selected = SameAddress(from, remote_);
  bool peer = selected || IsPeerAddress(from);
  bool stun = size > 0 && data[0] <= 3;  // RFC 7983
  bool dtls = size > 0 && data[0] >= 20 && data[0] <= 63;
  // From an address the peer has not told us of, everything is libnice's:
  // a new peer-reflexive address must reach its checks, and a server's
  // reply its transactions. It is lost here, and comes again.
  if (!peer) return Verdict::kForLibnice;
  if (dtls) {
    records_.emplace_back(data, size);
    return Verdict::kTaken;
  }
  if (!stun) return Verdict::kTaken;  // neither DTLS nor STUN: nobody's
  std::optional<StunAnswer> answer = responder_.Answer(data, size, from, from_len);
  // From another address, a reply to libnice's own check.
  if (!answer) return selected ? Verdict::kTaken : Verdict::kForLibnice;
  (void)sendto(fd_, answer->reply.data(), answer->reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&from), from_len);
  // A nomination of another pair may move the connection, which is
  // libnice's to decide: it sees the peer's next one.
  if (!answer->nominates || selected || Contains(settled_, from)) return Verdict::kTaken;
  return Verdict::kNomination;
}

void PairReader::Deliver() {
  if (!records_.empty() && handlers_.on_dtls) handlers_.on_dtls(records_);
  records_.clear();
}

bool PairReader::IsPeerAddress(const sockaddr_storage& from) {
  if (Contains(peer_addresses_, from)) return true;
  if (!handlers_.is_peer_address || !handlers_.is_peer_address(from)) return false;
  if (peer_addresses_.size() < kMaxPeerAddresses) peer_addresses_.push_back(from);
  return true;
}

}  // namespace vantrel::webrtc
