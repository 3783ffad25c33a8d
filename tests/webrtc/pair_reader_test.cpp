// The direct reader on a real GLib loop and real sockets on 127.0.0.1: the
// peer's DTLS records arrive whole and in order across many batches, from the
// selected address and from its others, its checks are answered, and what
// libnice must see (a stranger's datagram, a nomination of another pair)
// hands the socket back to it.
#include "webrtc/pair_reader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stun_fixture.h"
#include "udp_fixture.h"

namespace vantrel::webrtc {
namespace {

const std::string kLocalUfrag = "Lufr", kRemoteUfrag = "Rufr", kPwd = "local-password-of-24-chars";

std::string Check(bool nominate) {
  return Checker().Check(kLocalUfrag + ":" + kRemoteUfrag, kPwd, nominate);
}

bool SameTransaction(const std::string& a, const std::string& b) {
  return a.size() >= 20 && b.size() >= 20 && a.compare(8, 12, b, 8, 12) == 0;
}

sockaddr_storage Storage(const sockaddr_in& a) {
  sockaddr_storage s{};
  std::memcpy(&s, &a, sizeof a);
  return s;
}

// A reader on the socket of "our" side, its loop on a thread of its own.
// peer is the selected remote, other another of the peer's candidates, and
// stranger an address nobody told us of.
struct Rig {
  Receiver peer, other, stranger;
  GSocket* socket = nullptr;
  sockaddr_in local{};
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::unique_ptr<PairReader> reader;
  std::thread thread;

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> records;
  bool handed_back = false;
  std::optional<sockaddr_storage> nominator;

  // With settle_other, libnice has already let a nomination from other pass.
  explicit Rig(bool settle_other = false) {
    uint16_t port = 0;
    socket = BoundGSocket(&port);
    local = Loopback(port);
    PairReader::Handlers handlers{
        [this](std::span<const std::span<const uint8_t>> batch) {
          std::lock_guard lock(mu);
          for (auto r : batch) records.emplace_back(reinterpret_cast<const char*>(r.data()), r.size());
          changed.notify_all();
        },
        [this](const sockaddr_storage& from) {
          const auto& a = reinterpret_cast<const sockaddr_in&>(from);
          return a.sin_family == AF_INET && a.sin_port == other.addr.sin_port &&
                 a.sin_addr.s_addr == other.addr.sin_addr.s_addr;
        },
        [this](const std::optional<sockaddr_storage>& from) {
          std::lock_guard lock(mu);
          handed_back = true;
          nominator = from;
          changed.notify_all();
        }};
    std::vector<sockaddr_storage> settled;
    if (settle_other) settled.push_back(Storage(other.addr));
    reader = std::make_unique<PairReader>(ctx, socket, Storage(peer.addr),
                                          StunResponder(kLocalUfrag, kRemoteUfrag, kPwd),
                                          std::move(handlers), std::move(settled));
  }
  // The loop starts apart, so that a test can queue datagrams that the
  // reader then takes in one batch.
  void Start() {
    thread = std::thread([this] { g_main_loop_run(loop); });
  }
  ~Rig() {
    g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    reader.reset();
    g_object_unref(socket);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), pred);
  }
};

// Whether from got an answer to check within a short while.
bool Answered(Receiver& from, const std::string& check, const sockaddr_in& local) {
  std::string got;
  uint16_t port = 0;
  if (!from.Next(&got, &port, 500)) return false;
  EXPECT_TRUE(SameTransaction(got, check)) << "answered something else first";
  EXPECT_EQ(port, ntohs(local.sin_port));
  return true;
}

TEST(PairReader, DeliversThePeersRecordsInOrderAndAnswersItsChecks) {
  Rig rig(/*settle_other=*/true);
  rig.Start();
  // A datagram from the peer that is neither DTLS nor STUN goes nowhere.
  rig.peer.SendTo("\x80rtp-like", rig.local);
  // More records than several recvmmsg batches hold, in groups that are
  // each more than one batch but fit the socket's default buffer, so that a
  // loaded machine does not drop any. Every seventh comes from the peer's
  // other address: a browser sends on whichever of its pairs it prefers.
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back("\x17" + std::to_string(i) + '\0' + std::string(static_cast<size_t>(i * 5), 'r'));
    (i % 7 == 3 ? rig.other : rig.peer).SendTo(sent.back(), rig.local);
    if (sent.size() % 50 != 0) continue;
    ASSERT_TRUE(rig.WaitFor([&] { return rig.records.size() >= sent.size(); }))
        << rig.records.size() << " of " << sent.size() << " records arrived";
  }
  {
    std::lock_guard lock(rig.mu);
    EXPECT_EQ(rig.records, sent);
  }

  // A check signed with someone else's password is not answered; ours are,
  // from the selected address and the other, nominating or not (libnice
  // has let the other's nomination pass already).
  std::string forged = Check(false);
  forged[forged.size() - 30] ^= 1;  // inside MESSAGE-INTEGRITY
  rig.peer.SendTo(forged, rig.local);
  for (Receiver* from : {&rig.peer, &rig.other}) {
    for (bool nominate : {false, true}) {
      std::string check = Check(nominate);
      from->SendTo(check, rig.local);
      EXPECT_TRUE(Answered(*from, check, rig.local))
          << (from == &rig.peer ? "peer" : "other") << (nominate ? " nominating" : "");
    }
  }
  std::lock_guard lock(rig.mu);
  EXPECT_FALSE(rig.handed_back);
}

// What libnice must see goes back to it with the socket. The datagram that
// caused it is handled as far as it can be here (a nomination from the
// peer's other address is answered, so the browser loses nothing), the rest
// of its batch still is, and after that what arrives stays in the socket.
TEST(PairReader, WhatLibniceMustSeeHandsTheSocketBack) {
  std::string forged = Check(false);
  forged[forged.size() - 30] ^= 1;  // inside MESSAGE-INTEGRITY
  enum From { kStranger, kOther };
  struct Case {
    const char* name;
    From from;
    std::string packet;
    bool answered;
    bool nominator;
  } cases[] = {
      {"a new address's check", kStranger, Check(false), false, false},
      {"a new address's nomination", kStranger, Check(true), false, false},
      {"a stranger's forged check", kStranger, forged, false, false},
      {"a stranger's DTLS", kStranger, "\x17stranger", false, false},
      {"a server's reply", kStranger, "\x01\x01 a server reply", false, false},
      {"a nomination from the other address", kOther, Check(true), true, true},
      {"a reply to libnice from the other address", kOther, "\x01\x01 a reply", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Receiver& sender = c.from == kOther ? rig.other : rig.stranger;
    // In one batch: the peer's record, the cause, the peer's next record.
    rig.peer.SendTo("\x17" "before", rig.local);
    sender.SendTo(c.packet, rig.local);
    rig.peer.SendTo("\x17" "same batch", rig.local);
    rig.Start();
    ASSERT_TRUE(rig.WaitFor([&] { return rig.handed_back; }));
    EXPECT_EQ(c.answered, Answered(sender, c.packet, rig.local));
    {
      std::lock_guard lock(rig.mu);
      EXPECT_EQ(rig.records, (std::vector<std::string>{"\x17" "before", "\x17" "same batch"}));
      ASSERT_EQ(c.nominator, rig.nominator.has_value());
      if (c.nominator) {
        EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(*rig.nominator).sin_port,
                  rig.other.addr.sin_port);
      }
    }

    // From now on what the peer sends stays in the socket, for libnice.
    rig.peer.SendTo("\x17" "after", rig.local);
    char buf[64];
    GError* error = nullptr;
    g_socket_set_timeout(rig.socket, 5);
    gssize n = g_socket_receive(rig.socket, buf, sizeof buf, nullptr, &error);
    ASSERT_GT(n, 0) << (error ? error->message : "");
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "\x17" "after");
  }
}

}  // namespace
}  // namespace vantrel::webrtc
