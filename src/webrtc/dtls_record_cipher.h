// Sealing and opening DTLS 1.2 AEAD records (AES-GCM, RFC 5288; ChaCha20-
// Poly1305, RFC 7905) with the keys of a session whose handshake OpenSSL
// finished. After the handshake nearly every record is SCTP data, and
// OpenSSL's general record layer costs several times the cipher itself per
// record; this does only what an established AEAD epoch needs.
// Not thread-safe: the owning DtlsSession serializes calls.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "webrtc/dtls_records.h"

namespace vantrel::webrtc {

class DtlsRecordCipher {
 public:
  // The keys of the client side of `ssl`, whose handshake is complete,
  // writing epoch 1 from `next_write_sequence` on. Returns nullptr when the
  // negotiated suite is not an AEAD one handled here.
  static std::unique_ptr<DtlsRecordCipher> ForClient(SSL* ssl, uint64_t next_write_sequence);
  ~DtlsRecordCipher();
  DtlsRecordCipher(const DtlsRecordCipher&) = delete;
  DtlsRecordCipher& operator=(const DtlsRecordCipher&) = delete;

  static constexpr uint16_t kEpoch = 1;

  // Appends one whole record of `type` carrying `data` (at most 16384
  // bytes) to `out`. False when the data is too long, the sequence numbers
  // are used up, or the cipher fails; nothing is appended then.
  bool Seal(uint8_t type, std::span<const uint8_t> data, std::string& out);
  // The plaintext of an epoch-1 record in `plain`; false when the record
  // does not authenticate.
  bool Open(const DtlsRecord& record, std::string& plain);

 private:
  DtlsRecordCipher() = default;
  void Nonce(const uint8_t* iv, uint64_t seq_num, const uint8_t* explicit_part,
             uint8_t* nonce) const;

  EVP_CIPHER_CTX* seal_ = nullptr;
  EVP_CIPHER_CTX* open_ = nullptr;
  uint8_t write_iv_[12] = {};
  uint8_t read_iv_[12] = {};
  size_t fixed_iv_ = 0;     // 4 for AES-GCM, 12 for ChaCha20-Poly1305
  size_t explicit_iv_ = 0;  // 8 for AES-GCM (sent in each record), 0 for ChaCha
  uint64_t next_sequence_ = 0;
};

}  // namespace vantrel::webrtc
