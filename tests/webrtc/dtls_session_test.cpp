// Our DTLS client against an OpenSSL DTLS server in the same process, over
// memory buffers: the handshake completes only when the server's certificate
// matches the fingerprint we were given, application data crosses both ways,
// and the server's close_notify is seen.
#include "webrtc/dtls_session.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "webrtc/dtls_server_fixture.h"

namespace vantrel::webrtc {
namespace {

TEST(DtlsSession, CompletesWithMatchingFingerprintAndCarriesData) {
  auto fp = LocalFingerprintSha256();
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(fp->size(), 32u * 3 - 1);

  DtlsTestServer server;
  auto client = DtlsSession::New("sha-256", server.Fingerprint());
  ASSERT_TRUE(client) << client.error().message();
  DtlsOutput done = HandshakeWith(**client, server);
  ASSERT_FALSE(done.error) << done.error->message();
  EXPECT_TRUE(done.handshake_completed);
  EXPECT_TRUE((*client)->Established());
  EXPECT_TRUE(server.Finished());
  EXPECT_FALSE((*client)->NextTimeout());

  // Client to server: a record per call, zero bytes included.
  const std::string up("\0sctp packet\0", 13);
  for (const auto& d : (*client)->Encrypt(up.data(), up.size()).datagrams) server.Feed(d);
  EXPECT_EQ(server.received, up);

  std::string down = server.Write("from the server");
  auto out = (*client)->Feed(reinterpret_cast<const uint8_t*>(down.data()), down.size());
  ASSERT_EQ(out.plaintext.size(), 1u);
  EXPECT_EQ(out.plaintext[0], "from the server");

  std::string bye = server.Shutdown();
  out = (*client)->Feed(reinterpret_cast<const uint8_t*>(bye.data()), bye.size());
  EXPECT_TRUE(out.peer_closed);
}

TEST(DtlsSession, RefusesACertificateThatDoesNotMatchTheFingerprint) {
  DtlsTestServer server;
  auto wrong = server.Fingerprint();
  wrong[31] ^= 1;
  auto client = DtlsSession::New("sha-256", wrong);
  ASSERT_TRUE(client);
  DtlsOutput done = HandshakeWith(**client, server);
  ASSERT_TRUE(done.error);
  EXPECT_NE(done.error->message().find("fingerprint"), std::string::npos) << done.error->message();
  EXPECT_FALSE(done.handshake_completed);
  EXPECT_FALSE((*client)->Established());
  EXPECT_FALSE(server.Finished());
  // A dead session encrypts nothing.
  EXPECT_TRUE((*client)->Encrypt("x", 1).datagrams.empty());
}

TEST(DtlsSession, IgnoresDatagramsBeforeStartAndGarbageRecordsAfter) {
  DtlsTestServer server;
  auto client = DtlsSession::New("sha-256", server.Fingerprint());
  ASSERT_TRUE(client);
  const std::string junk = std::string("\x16\xfe\xfd", 3) + std::string(40, '\x55');
  auto out = (*client)->Feed(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
  EXPECT_TRUE(out.plaintext.empty());
  DtlsOutput done = HandshakeWith(**client, server);
  ASSERT_FALSE(done.error) << done.error->message();
  EXPECT_TRUE((*client)->Established());
  // Records that fail to authenticate are dropped; the session lives on.
  const std::string forged = std::string("\x17\xfe\xfd\x00\x01", 5) + std::string(60, '\x33');
  out = (*client)->Feed(reinterpret_cast<const uint8_t*>(forged.data()), forged.size());
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.plaintext.empty());
  EXPECT_FALSE(out.from_peer);
  std::string down = server.Write("still fine");
  out = (*client)->Feed(reinterpret_cast<const uint8_t*>(down.data()), down.size());
  ASSERT_EQ(out.plaintext.size(), 1u);
  EXPECT_EQ(out.plaintext[0], "still fine");
}

// After the handshake our own record layer takes over from OpenSSL; the
// OpenSSL server on the other end is what checks it, for every suite we
// offer: sequence numbers that continue OpenSSL's, keys, nonces, tags.
TEST(DtlsSession, SealsAndOpensItsOwnRecordsForEveryOfferedSuite) {
  for (const char* suite : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                            "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
    SCOPED_TRACE(suite);
    DtlsTestServer server(suite);
    auto client = DtlsSession::New("sha-256", server.Fingerprint());
    ASSERT_TRUE(client);
    DtlsOutput done = HandshakeWith(**client, server);
    ASSERT_FALSE(done.error) << done.error->message();
    ASSERT_TRUE(server.Finished());
    EXPECT_EQ(server.Cipher(), suite);
    EXPECT_TRUE((*client)->SealsOwnRecords());

    std::mt19937 rng(7);
    auto packet = [&](size_t size) {
      std::string p(size, '\0');
      for (auto& c : p) c = static_cast<char>(rng());
      return p;
    };
    std::string sent;
    for (size_t i = 0; i < 300; ++i) {
      std::string p = packet(1 + i * 37 % 1300);
      sent += p;
      auto out = (*client)->Encrypt(p.data(), p.size());
      ASSERT_EQ(out.datagrams.size(), 1u);
      server.Feed(out.datagrams[0]);
    }
    EXPECT_EQ(server.received.size(), sent.size());
    EXPECT_TRUE(server.received == sent);

    auto feed = [&](const std::string& d) {
      return (*client)->Feed(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    };
    for (size_t i = 0; i < 300; ++i) {
      std::string p = packet(1 + i * 53 % 1300);
      auto out = feed(server.Write(p));
      ASSERT_EQ(out.plaintext.size(), 1u) << i;
      ASSERT_TRUE(out.plaintext[0] == p) << i;
    }

    // A replayed record, and a record with one bit changed, are dropped; the
    // genuine record is still taken after its forgery.
    // Only a genuine, fresh record counts as coming from the peer.
    std::string record = server.Write("once");
    auto first = feed(record);
    EXPECT_EQ(first.plaintext.size(), 1u);
    EXPECT_TRUE(first.from_peer);
    auto again = feed(record);
    EXPECT_TRUE(again.plaintext.empty());
    EXPECT_FALSE(again.from_peer);
    std::string next = server.Write("genuine");
    for (size_t bit : {size_t{3} * 8, next.size() * 8 - 1, (kDtlsHeaderSize + 2) * 8 + 5}) {
      std::string forged = next;
      forged[bit / 8] = static_cast<char>(forged[bit / 8] ^ (1 << bit % 8));
      auto out = feed(forged);
      EXPECT_TRUE(out.plaintext.empty()) << bit;
      EXPECT_FALSE(out.from_peer) << bit;
      EXPECT_FALSE(out.error) << bit;
    }
    auto out = feed(next);
    ASSERT_EQ(out.plaintext.size(), 1u);
    EXPECT_EQ(out.plaintext[0], "genuine");
    EXPECT_TRUE(out.from_peer);

    // Our close_notify is one the server reads as such.
    for (const auto& d : (*client)->Shutdown().datagrams) server.Feed(d);
    EXPECT_TRUE(server.GotCloseNotify());
    EXPECT_TRUE((*client)->Encrypt("x", 1).datagrams.empty());
  }
}

}  // namespace
}  // namespace vantrel::webrtc
