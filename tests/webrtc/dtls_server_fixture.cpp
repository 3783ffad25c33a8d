/*
 * Runs a DTLS server in memory with OpenSSL, for the DTLS client under test to handshake against.
 * The constructor makes a self-signed P-256 certificate and a server-side SSL object whose input
 * and output are two memory BIOs. Feed puts one datagram into the input BIO, advances the
 * handshake or decrypts application data into received, and returns whatever the server wrote,
 * collected by Drain. HandshakeWith alternates the client's flights and the server's replies until
 * one side finishes, fails or has nothing to send.
 */
#include "webrtc/dtls_server_fixture.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vantrel::webrtc {

DtlsTestServer::DtlsTestServer(const char* ciphers) {
  key_ = EVP_EC_gen("P-256");
  cert_ = X509_new();
  // Version 2 is X.509 v3, because the version field counts from zero.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 7);
  // The certificate is valid from an hour before its creation to an hour after.
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert_), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("server"), -1, -1, 0);
  // The issuer is set to the subject and the certificate is signed with its own key, which makes
  // it self-signed.
  X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
  X509_set_pubkey(cert_, key_);
  X509_sign(cert_, key_, EVP_sha256());
  ctx_ = SSL_CTX_new(DTLS_server_method());
  if (ciphers) SSL_CTX_set_cipher_list(ctx_, ciphers);
  SSL_CTX_use_certificate(ctx_, cert_);
  SSL_CTX_use_PrivateKey(ctx_, key_);
  // The callback accepts any certificate, but SSL_VERIFY_FAIL_IF_NO_PEER_CERT still fails a client
  // that presents none.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // With -1 an empty input BIO reads as "retry" rather than EOF, so the handshake waits for the
  // next datagram instead of ending.
  BIO_set_mem_eof_return(in_, -1);
  // The SSL object owns both BIOs from here on, and SSL_free releases them, so the destructor does
  // not free them.
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
}

DtlsTestServer::~DtlsTestServer() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

// A SHA-256 digest of the certificate's DER encoding, 32 bytes, for the client to check the server
// against.
std::vector<uint8_t> DtlsTestServer::Fingerprint() const {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert_, EVP_sha256(), d, &n);
  return {d, d + n};
}

std::string DtlsTestServer::Feed(const std::string& datagram) {
  BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
  if (!SSL_is_init_finished(ssl_)) {
    int r = SSL_do_handshake(ssl_);
    // Only SSL_ERROR_SSL is a failure; WANT_READ just means the next flight has not arrived yet.
    if (r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_SSL) failed = true;
    ERR_clear_error();
  }
  // This is checked again so that data arriving in the same Feed that completes the handshake is
  // also read.
  if (SSL_is_init_finished(ssl_)) {
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    ERR_clear_error();
  }
  return Drain();
}

std::string DtlsTestServer::Write(const std::string& data) {
  SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  return Drain();
}

std::string DtlsTestServer::Shutdown() {
  SSL_shutdown(ssl_);
  return Drain();
}

bool DtlsTestServer::Finished() const {
  return SSL_is_init_finished(ssl_);
}

bool DtlsTestServer::GotCloseNotify() const {
  return SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN;
}

std::string DtlsTestServer::Cipher() const {
  return SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
}

std::string DtlsTestServer::Drain() {
  std::string out;
  char buf[4096];
  int n;
  while ((n = BIO_read(out_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The handshake gets at most 10 round trips, and it stops early when the client sends nothing or
// the server answers nothing.
DtlsOutput HandshakeWith(DtlsSession& client, DtlsTestServer& server) {
  DtlsOutput out = client.Start();
  for (int round = 0; round < 10 && !out.datagrams.empty(); ++round) {
    std::string reply;
    for (const auto& d : out.datagrams) reply += server.Feed(d);
    if (reply.empty()) break;
    // The server's reply for a round is handed to the client as one buffer.
    out = client.Feed(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    if (out.handshake_completed || out.error) {
      // The client's last flight (or its alert) still goes to the server.
      for (const auto& d : out.datagrams) server.Feed(d);
      return out;
    }
  }
  return out;
}

}  // namespace vantrel::webrtc
