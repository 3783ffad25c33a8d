// DTLS 1.2 client over memory buffers (OpenSSL), the security layer between
// ICE and SCTP. The process has one self-signed ECDSA P-256 certificate whose
// SHA-256 fingerprint goes into every answer; the peer's certificate must
// match the fingerprint of its offer or the handshake is refused.
// A DtlsSession may be called from any thread: one mutex guards the SSL
// object, and every call returns the datagrams to send so that the caller
// sends them after the lock is released.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "webrtc/dtls_record_cipher.h"
#include "webrtc/dtls_records.h"

namespace vantrel::webrtc {

// The process's certificate fingerprint, "AB:CD:..." (SHA-256). Creates the
// certificate on first use; fails only when OpenSSL cannot make a key.
Result<std::string> LocalFingerprintSha256();

struct DtlsOutput {
  std::vector<std::string> datagrams;  // to send to the peer, in order
  std::vector<std::string> plaintext;  // decrypted application data
  bool handshake_completed = false;    // the handshake finished during this call
  bool peer_closed = false;            // close_notify received
  // The datagram held a record that authenticated as the peer's (during the
  // handshake, one OpenSSL took): proof that the peer is still there, which
  // garbage or a forgery from its address is not.
  bool from_peer = false;
  std::optional<Error> error;  // fatal: the session is dead
};

class DtlsSession {
 public:
  // fingerprint_algorithm is "sha-256", "sha-384" or "sha-512".
  static Result<std::unique_ptr<DtlsSession>> New(std::string fingerprint_algorithm,
                                                  std::vector<uint8_t> fingerprint);
  ~DtlsSession();

  DtlsOutput Start();                                 // sends the ClientHello
  DtlsOutput Feed(const uint8_t* data, size_t size);  // one received datagram
  DtlsOutput HandleTimeout();                         // retransmits a lost flight
  DtlsOutput Encrypt(const void* data, size_t size);  // one SCTP packet
  // Seals one SCTP packet into `record`, replacing what it held but keeping
  // its buffer, when this session seals its own records; false otherwise, and
  // the caller uses Encrypt, which also reports failures.
  bool SealInto(const void* data, size_t size, std::string& record);
  DtlsOutput Shutdown();  // close_notify

  // When the handshake needs HandleTimeout next, relative to now.
  std::optional<std::chrono::milliseconds> NextTimeout();
  bool Established();
  // Whether records are sealed and opened by DtlsRecordCipher rather than
  // OpenSSL: true after a handshake that chose an AEAD suite.
  bool SealsOwnRecords();

  // Called by the OpenSSL callbacks; not for other callers.
  bool CheckPeerCertificate(X509* cert);
  void AppendDatagram(const char* data, int size);

 private:
  DtlsSession() = default;
  void Step(DtlsOutput& out);  // handshake or read, with mu_ held
  void DrainReads(DtlsOutput& out);
  void TakeError(DtlsOutput& out, const char* what);
  // After an SSL call returned `result` <= 0: true when it only waits for
  // more input or the peer closed (noted in `out`), false on a real error.
  bool EndedWithoutError(int result, DtlsOutput& out);
  void NoteRecordsFedToOpenSsl(const uint8_t* data, size_t size);
  void TakeOverRecords();
  void OpenRecords(const uint8_t* data, size_t size, DtlsOutput& out);

  std::mutex mu_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // owned by ssl_
  std::string alg_;
  std::vector<uint8_t> expected_;
  bool verified_ = false;
  bool established_ = false;
  bool dead_ = false;
  bool started_ = false;
  std::vector<std::string>* sink_ = nullptr;  // where the write BIO puts datagrams

  // Once the handshake is done, application data and alerts are sealed and
  // opened here rather than by OpenSSL (see dtls_record_cipher.h). Until
  // then, the epoch-1 sequence numbers OpenSSL wrote and read are noted, so
  // that ours continue after them and a record it took cannot be replayed.
  std::unique_ptr<DtlsRecordCipher> records_;
  uint64_t next_write_sequence_ = 0;
  bool other_epoch_written_ = false;
  DtlsReplayWindow read_window_;
};

}  // namespace vantrel::webrtc
