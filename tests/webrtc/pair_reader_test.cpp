// The direct reader on a real GLib loop and real sockets on 127.0.0.1: the
// selected peer's DTLS records arrive whole and in order across many batches,
// its checks are answered, and what a stranger sends hands the socket back
// to libnice unless it is a plain check that can be answered.
#include "webrtc/pair_reader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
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

// A reader on the socket of "our" side, its loop on a thread of its own.
struct Rig {
  Receiver peer, stranger;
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

  Rig() {
    uint16_t port = 0;
    socket = BoundGSocket(&port);
    local = Loopback(port);
    sockaddr_storage remote{};
    std::memcpy(&remote, &peer.addr, sizeof peer.addr);
    PairReader::Handlers handlers{
        [this](std::span<const std::span<const uint8_t>> batch) {
          std::lock_guard lock(mu);
          for (auto r : batch) records.emplace_back(reinterpret_cast<const char*>(r.data()), r.size());
          changed.notify_all();
        },
        [this] {
          std::lock_guard lock(mu);
          handed_back = true;
          changed.notify_all();
        }};
    reader = std::make_unique<PairReader>(ctx, socket, remote,
                                          StunResponder(kLocalUfrag, kRemoteUfrag, kPwd),
                                          std::move(handlers));
    thread = std::thread([this] { g_main_loop_run(loop); });
  }
  ~Rig() {
    g_main_loop_quit(loop);
    thread.join();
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

TEST(PairReader, DeliversThePeersRecordsInOrderAndAnswersItsChecks) {
  Rig rig;
  // A datagram from the peer that is neither DTLS nor STUN goes nowhere.
  rig.peer.SendTo("\x80rtp-like", rig.local);
  // More records than several recvmmsg batches hold, in groups that are
  // each more than one batch but fit the socket's default buffer, so that a
  // loaded machine does not drop any.
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back("\x17" + std::to_string(i) + '\0' + std::string(static_cast<size_t>(i * 5), 'r'));
    rig.peer.SendTo(sent.back(), rig.local);
    if (sent.size() % 50 != 0) continue;
    ASSERT_TRUE(rig.WaitFor([&] { return rig.records.size() >= sent.size(); }))
        << rig.records.size() << " of " << sent.size() << " records arrived";
  }
  {
    std::lock_guard lock(rig.mu);
    EXPECT_EQ(rig.records, sent);
  }

  // A check signed with someone else's password is not answered; ours is,
  // from the peer and from a stranger that does not nominate (a browser's
  // pings on its other pairs).
  std::string forged = Check(false);
  forged[forged.size() - 30] ^= 1;  // inside MESSAGE-INTEGRITY
  rig.peer.SendTo(forged, rig.local);
  for (Receiver* from : {&rig.peer, &rig.stranger}) {
    std::string check = Check(from == &rig.peer);
    from->SendTo(check, rig.local);
    std::string got;
    uint16_t port = 0;
    ASSERT_TRUE(from->Next(&got, &port)) << "no answer";
    EXPECT_TRUE(SameTransaction(got, check)) << "answered something else first";
    EXPECT_EQ(port, ntohs(rig.local.sin_port));
  }
  std::lock_guard lock(rig.mu);
  EXPECT_FALSE(rig.handed_back);
}

// What the reader cannot answer from another address is libnice's: the
// socket goes back at once, unanswered, and the reader delivers nothing more.
TEST(PairReader, WhatAStrangerSendsHandsTheSocketBack) {
  std::string forged = Check(false);
  forged[forged.size() - 30] ^= 1;  // inside MESSAGE-INTEGRITY
  const std::string cases[] = {Check(true), forged, "\x17stranger", "\x01\x01 a server reply"};
  for (const std::string& packet : cases) {
    Rig rig;
    rig.stranger.SendTo(packet, rig.local);
    ASSERT_TRUE(rig.WaitFor([&] { return rig.handed_back; })) << packet.size() << " bytes";
    std::string got;
    uint16_t port = 0;
    EXPECT_FALSE(rig.stranger.Next(&got, &port, 200)) << "answered " << packet.size() << " bytes";

    // From now on what the peer sends stays in the socket, for libnice.
    rig.peer.SendTo("\x17" "after", rig.local);
    char buf[64];
    GError* error = nullptr;
    g_socket_set_timeout(rig.socket, 5);
    gssize n = g_socket_receive(rig.socket, buf, sizeof buf, nullptr, &error);
    ASSERT_GT(n, 0) << (error ? error->message : "");
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "\x17" "after");
    std::lock_guard lock(rig.mu);
    EXPECT_TRUE(rig.records.empty());
  }
}

}  // namespace
}  // namespace vantrel::webrtc
