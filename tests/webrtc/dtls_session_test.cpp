// Our DTLS client against an OpenSSL DTLS server in the same process, over
// memory buffers: the handshake completes only when the server's certificate
// matches the fingerprint we were given, application data crosses both ways,
// and the server's close_notify is seen.
#include "webrtc/dtls_session.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <random>
#include <string>
#include <vector>

namespace vantrel::webrtc {
namespace {

// A DTLS server the way a browser runs one: self-signed certificate, and a
// client certificate required but not chain-checked.
class Server {
 public:
  explicit Server(const char* ciphers = nullptr) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert_), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("server"), -1, -1, 0);
    X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
    X509_set_pubkey(cert_, key_);
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(DTLS_server_method());
    if (ciphers) SSL_CTX_set_cipher_list(ctx_, ciphers);
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~Server() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  std::vector<uint8_t> Fingerprint() const {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert_, EVP_sha256(), d, &n);
    return {d, d + n};
  }

  // Takes one datagram, returns what the server sends back (as one datagram)
  // and appends decrypted data to `received`.
  std::string Feed(const std::string& datagram) {
    BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
    if (!SSL_is_init_finished(ssl_)) {
      int r = SSL_do_handshake(ssl_);
      if (r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_SSL) failed = true;
      ERR_clear_error();
    }
    if (SSL_is_init_finished(ssl_)) {
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0)
        received.append(buf, static_cast<size_t>(n));
      ERR_clear_error();
    }
    return Drain();
  }
  std::string Write(const std::string& data) {
    SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    return Drain();
  }
  std::string Shutdown() {
    SSL_shutdown(ssl_);
    return Drain();
  }
  bool Finished() const { return SSL_is_init_finished(ssl_); }
  bool GotCloseNotify() const { return SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN; }
  std::string Cipher() const { return SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_)); }

  std::string received;
  bool failed = false;

 private:
  std::string Drain() {
    std::string out;
    char buf[4096];
    int n;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// Runs the handshake to its end (either way); returns the client's last output.
DtlsOutput Handshake(DtlsSession& client, Server& server) {
  DtlsOutput out = client.Start();
  DtlsOutput last;
  for (int round = 0; round < 10 && !out.datagrams.empty(); ++round) {
    std::string reply;
    for (const auto& d : out.datagrams) reply += server.Feed(d);
    if (reply.empty()) break;
    out = client.Feed(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    if (out.handshake_completed || out.error) {
      // The client's last flight (or its alert) still goes to the server.
      for (const auto& d : out.datagrams) server.Feed(d);
      return out;
    }
  }
  return out;
}

TEST(DtlsSession, CompletesWithMatchingFingerprintAndCarriesData) {
  auto fp = LocalFingerprintSha256();
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(fp->size(), 32u * 3 - 1);

  Server server;
  auto client = DtlsSession::New("sha-256", server.Fingerprint());
  ASSERT_TRUE(client) << client.error().message();
  DtlsOutput done = Handshake(**client, server);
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
  Server server;
  auto wrong = server.Fingerprint();
  wrong[31] ^= 1;
  auto client = DtlsSession::New("sha-256", wrong);
  ASSERT_TRUE(client);
  DtlsOutput done = Handshake(**client, server);
  ASSERT_TRUE(done.error);
  EXPECT_NE(done.error->message().find("fingerprint"), std::string::npos) << done.error->message();
  EXPECT_FALSE(done.handshake_completed);
  EXPECT_FALSE((*client)->Established());
  EXPECT_FALSE(server.Finished());
  // A dead session encrypts nothing.
  EXPECT_TRUE((*client)->Encrypt("x", 1).datagrams.empty());
}

TEST(DtlsSession, IgnoresDatagramsBeforeStartAndGarbageRecordsAfter) {
  Server server;
  auto client = DtlsSession::New("sha-256", server.Fingerprint());
  ASSERT_TRUE(client);
  const std::string junk = std::string("\x16\xfe\xfd", 3) + std::string(40, '\x55');
  auto out = (*client)->Feed(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
  EXPECT_TRUE(out.plaintext.empty());
  DtlsOutput done = Handshake(**client, server);
  ASSERT_FALSE(done.error) << done.error->message();
  EXPECT_TRUE((*client)->Established());
  // Records that fail to authenticate are dropped; the session lives on.
  const std::string forged = std::string("\x17\xfe\xfd\x00\x01", 5) + std::string(60, '\x33');
  out = (*client)->Feed(reinterpret_cast<const uint8_t*>(forged.data()), forged.size());
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.plaintext.empty());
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
    Server server(suite);
    auto client = DtlsSession::New("sha-256", server.Fingerprint());
    ASSERT_TRUE(client);
    DtlsOutput done = Handshake(**client, server);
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
    std::string record = server.Write("once");
    EXPECT_EQ(feed(record).plaintext.size(), 1u);
    EXPECT_TRUE(feed(record).plaintext.empty());
    std::string next = server.Write("genuine");
    for (size_t bit : {size_t{3} * 8, next.size() * 8 - 1, (kDtlsHeaderSize + 2) * 8 + 5}) {
      std::string forged = next;
      forged[bit / 8] = static_cast<char>(forged[bit / 8] ^ (1 << bit % 8));
      auto out = feed(forged);
      EXPECT_TRUE(out.plaintext.empty()) << bit;
      EXPECT_FALSE(out.error) << bit;
    }
    auto out = feed(next);
    ASSERT_EQ(out.plaintext.size(), 1u);
    EXPECT_EQ(out.plaintext[0], "genuine");

    // Our close_notify is one the server reads as such.
    for (const auto& d : (*client)->Shutdown().datagrams) server.Feed(d);
    EXPECT_TRUE(server.GotCloseNotify());
    EXPECT_TRUE((*client)->Encrypt("x", 1).datagrams.empty());
  }
}

}  // namespace
}  // namespace vantrel::webrtc
