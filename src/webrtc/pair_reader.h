// Reads the selected pair's UDP socket directly once the connection is up.
// libnice reads one datagram per system call and GLib blocks and unblocks its
// socket source around every dispatch, which wakes the loop once more each
// time; here a source of higher priority on the same descriptor drains it in
// batches with recvmmsg, so libnice's own source never finds anything left.
//
// libnice then no longer sees the peer's connectivity checks on this socket,
// so the reader answers them (StunResponder). A browser may use any pair it
// has validated, not only the one we selected, so DTLS and checks from any of
// the peer's known addresses are taken too. The reader stops and hands the
// socket back to libnice on what libnice must see: a nomination of another
// pair (answered here, so the peer loses nothing, and libnice sees the next
// one), the replies of a STUN or TURN server that share this socket, or
// anything from an address the peer has not told us of (the check of a new
// peer-reflexive address, a stranger's datagram). That datagram is lost, as
// on a lossy link; the rest of its batch is still handled.
//
// Under a steady stream the socket would otherwise wake the loop for nearly
// every datagram, and on a virtual machine each sleep and wake-up costs more
// than the datagram's own work. So while the peer sends us more than about
// 10 MB/s, the reader waits a millisecond after a read and takes what came
// meanwhile in one go. Replies to what it read leave before it waits; a
// quiet link, a ping-pong, or the acknowledgements of what we send are never
// made to wait.
#pragma once

#include <gio/gio.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "webrtc/stun_responder.h"

namespace vantrel::webrtc {

class PairReader {
 public:
  struct Handlers {
    // The peer's DTLS records that one read brought, in arrival order.
    // Taking them together lets the owner answer them with one send: a
    // burst of SACKs, or the data that they release.
    std::function<void(std::span<const std::span<const uint8_t>> records)> on_dtls;
    // Whether an address other than the selected remote is one of the
    // peer's candidates. Asked once per address; a yes is remembered.
    std::function<bool(const sockaddr_storage& from)> is_peer_address;
    // The reader has stopped and libnice reads the socket again; nominator
    // is the peer's address whose nomination made it stop, if that was the
    // reason. Called last from inside the reader's dispatch; the owner may
    // destroy the reader from it.
    std::function<void(const std::optional<sockaddr_storage>& nominator)> on_handback;
  };

  // Starts reading on ctx, whose thread must be the only one that touches
  // the reader. Keeps its own reference to socket. Nominations from the
  // settled addresses are only answered: libnice has seen one of theirs
  // already and kept the selected pair.
  PairReader(GMainContext* ctx, GSocket* socket, const sockaddr_storage& remote,
             StunResponder responder, Handlers handlers,
             std::vector<sockaddr_storage> settled = {});
  ~PairReader();
  PairReader(const PairReader&) = delete;
  PairReader& operator=(const PairReader&) = delete;

 private:
  static gboolean OnReadable(gint fd, GIOCondition condition, gpointer self);
  // Reads until the socket is empty; false once the socket is handed back.
  bool Drain();
  enum class Verdict {
    kTaken,       // handled here (a DTLS record is kept in records_ for Deliver)
    kForLibnice,  // libnice must see it: the socket goes back after this batch
    kNomination,  // answered, but libnice must see the peer's next one
  };
  Verdict Handle(const uint8_t* data, size_t size, const sockaddr_storage& from,
                 socklen_t from_len);
  void Deliver();
  // Counts the bytes just read; true when the link is busy enough that
  // waiting for the next ones saves wake-ups.
  bool Busy(size_t bytes);
  bool IsPeerAddress(const sockaddr_storage& from);

  GSocket* socket_;
  int fd_;
  sockaddr_storage remote_{};
  std::vector<sockaddr_storage> peer_addresses_;  // the peer's, besides remote_
  std::vector<sockaddr_storage> settled_;
  StunResponder responder_;
  Handlers handlers_;
  GSource* source_ = nullptr;
  std::vector<uint8_t> buffers_;
  std::vector<std::span<const uint8_t>> records_;
  int64_t window_start_us_ = 0;
  size_t window_bytes_ = 0;
};

}  // namespace vantrel::webrtc
