// Reads the selected pair's UDP socket directly once the connection is up.
// libnice reads one datagram per system call and GLib blocks and unblocks its
// socket source around every dispatch, which wakes the loop once more each
// time; here a source of higher priority on the same descriptor drains it in
// batches with recvmmsg, so libnice's own source never finds anything left.
//
// libnice then no longer sees the peer's connectivity checks on this socket,
// so the reader answers them (StunResponder). Anything it cannot answer from
// another address (a check that nominates another pair, the replies of a
// STUN or TURN server that share this socket, a stranger's datagram) makes
// the reader stop and hand the socket back to libnice, which handles it as
// before; that one datagram is lost, as on a lossy link.
//
// Under a steady stream the socket would otherwise wake the loop for nearly
// every datagram, and on a virtual machine each sleep and wake-up costs more
// than the datagram's own work. So while more than a few datagrams arrive
// per millisecond, the reader waits a millisecond after a read and
// takes what came meanwhile in one go. Replies to what it read leave before
// it waits; a quiet link, or a ping-pong, is never made to wait.
#pragma once

#include <gio/gio.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "webrtc/stun_responder.h"

namespace vantrel::webrtc {

class PairReader {
 public:
  struct Handlers {
    // The DTLS records from the selected remote address that one read
    // brought, in arrival order. Taking them together lets the owner answer
    // them with one send: a burst of SACKs, or the data that they release.
    std::function<void(std::span<const std::span<const uint8_t>> records)> on_dtls;
    // The reader has stopped and libnice reads the socket again. Called
    // last from inside the reader's dispatch; the owner may destroy the
    // reader from it.
    std::function<void()> on_handback;
  };

  // Starts reading on ctx, whose thread must be the only one that touches
  // the reader. Keeps its own reference to socket.
  PairReader(GMainContext* ctx, GSocket* socket, const sockaddr_storage& remote,
             StunResponder responder, Handlers handlers);
  ~PairReader();
  PairReader(const PairReader&) = delete;
  PairReader& operator=(const PairReader&) = delete;

 private:
  static gboolean OnReadable(gint fd, GIOCondition condition, gpointer self);
  // Reads until the socket is empty; false once the socket is handed back.
  bool Drain();
  // One datagram; false when it asks for the hand-back. A DTLS record is
  // kept in records_ for Deliver.
  bool Handle(const uint8_t* data, size_t size, const sockaddr_storage& from, socklen_t from_len);
  void Deliver();
  // Counts n datagrams just read; true when the link is busy enough that
  // waiting for the next ones saves wake-ups.
  bool Busy(int n);
  bool FromRemote(const sockaddr_storage& from) const;

  GSocket* socket_;
  int fd_;
  sockaddr_storage remote_{};
  StunResponder responder_;
  Handlers handlers_;
  GSource* source_ = nullptr;
  std::vector<uint8_t> buffers_;
  std::vector<std::span<const uint8_t>> records_;
  int64_t window_start_us_ = 0;
  int window_datagrams_ = 0;
};

}  // namespace vantrel::webrtc
