// An OpenSSL DTLS server in memory, the way a browser runs one, for our
// DTLS client to talk to in tests and benches: self-signed certificate, a
// client certificate required but not chain-checked. One thread at a time.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "webrtc/dtls_session.h"

namespace vantrel::webrtc {

class DtlsTestServer {
 public:
  // ciphers: an OpenSSL cipher list to restrict the suites, or nullptr.
  explicit DtlsTestServer(const char* ciphers = nullptr);
  ~DtlsTestServer();
  DtlsTestServer(const DtlsTestServer&) = delete;
  DtlsTestServer& operator=(const DtlsTestServer&) = delete;

  std::vector<uint8_t> Fingerprint() const;
  // Takes one datagram, returns what the server sends back (as one datagram)
  // and appends decrypted data to `received`.
  std::string Feed(const std::string& datagram);
  std::string Write(const std::string& data);  // one record
  std::string Shutdown();                      // close_notify
  bool Finished() const;
  bool GotCloseNotify() const;
  std::string Cipher() const;

  std::string received;
  bool failed = false;

 private:
  std::string Drain();

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// Runs the handshake to its end (either way); returns the client's last output.
DtlsOutput HandshakeWith(DtlsSession& client, DtlsTestServer& server);

}  // namespace vantrel::webrtc
