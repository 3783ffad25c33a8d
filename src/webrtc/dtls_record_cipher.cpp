// Key expansion (RFC 5246 6.3) from the session's master secret, and the
// per-record AEAD: nonce, additional data (RFC 6347 4.1.2.1) and tag.
#include "webrtc/dtls_record_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <vector>

namespace vantrel::webrtc {

namespace {

// Both suites use a 16-byte tag. A record carries at most 16384 bytes of plaintext.
constexpr size_t kTagSize = 16;
constexpr size_t kMaxPlaintext = 16384;

// Additional data: seq_num (epoch and sequence) + type + version + length.
void AdditionalData(uint8_t* ad, uint64_t seq_num, uint8_t type, size_t length) {
  // Thirteen bytes, big-endian: the 8-byte seq_num, then type, version and length.
  for (int i = 0; i < 8; ++i) ad[i] = static_cast<uint8_t>(seq_num >> (8 * (7 - i)));
  ad[8] = type;
  ad[9] = static_cast<uint8_t>(kDtls12Version >> 8);
  ad[10] = static_cast<uint8_t>(kDtls12Version);
  ad[11] = static_cast<uint8_t>(length >> 8);
  ad[12] = static_cast<uint8_t>(length);
}

// The epoch takes the top 16 bits, above the masked sequence.
uint64_t SeqNum(uint16_t epoch, uint64_t sequence) {
  return uint64_t{epoch} << 48 | (sequence & kDtlsMaxSequence);
}

// PRF(master_secret, "key expansion", server_random + client_random).
bool ExpandKeys(SSL* ssl, const EVP_MD* prf_md, uint8_t* out, size_t size) {
  // The master secret is copied to the stack and cleansed on every path before return.
  uint8_t master[SSL_MAX_MASTER_KEY_LENGTH];
  size_t master_len = SSL_SESSION_get_master_key(SSL_get_session(ssl), master, sizeof master);
  // The seed is the 13-byte label "key expansion", then the server random, then the client random.
  std::vector<uint8_t> seed(13 + 2 * SSL3_RANDOM_SIZE);
  std::memcpy(seed.data(), "key expansion", 13);
  bool ok = master_len > 0 &&
            SSL_get_server_random(ssl, seed.data() + 13, SSL3_RANDOM_SIZE) == SSL3_RANDOM_SIZE &&
            SSL_get_client_random(ssl, seed.data() + 13 + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE) ==
                SSL3_RANDOM_SIZE;
  // Each step runs only if the previous one succeeded. The OpenSSL free calls below accept null.
  EVP_KDF* kdf = ok ? EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr) : nullptr;
  EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  if (kctx) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                         const_cast<char*>(EVP_MD_get0_name(prf_md)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, master_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end()};
    ok = EVP_KDF_derive(kctx, out, size, params) == 1;
  } else {
    ok = false;
  }
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  OPENSSL_cleanse(master, sizeof master);
  return ok;
}

// The cipher is keyed once without an IV. The 12-byte IV length is set here, and each record
// supplies its nonce through a later init call.
EVP_CIPHER_CTX* KeyedContext(const EVP_CIPHER* cipher, const uint8_t* key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1)
    return ctx;
  EVP_CIPHER_CTX_free(ctx);
  return nullptr;
}

}  // namespace

// Returns nullptr unless the session is DTLS 1.2 with one of the three AEAD suites below. As the
// client, it seals with the client write key and opens with the server write key.
std::unique_ptr<DtlsRecordCipher> DtlsRecordCipher::ForClient(SSL* ssl,
                                                              uint64_t next_write_sequence) {
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
  if (!suite || SSL_version(ssl) != DTLS1_2_VERSION) return nullptr;
  const EVP_CIPHER* cipher = nullptr;
  size_t fixed_iv = 0, explicit_iv = 0;
  switch (SSL_CIPHER_get_cipher_nid(suite)) {
    case NID_aes_128_gcm:
      cipher = EVP_aes_128_gcm();
      fixed_iv = 4;
      explicit_iv = 8;
      break;
    case NID_aes_256_gcm:
      cipher = EVP_aes_256_gcm();
      fixed_iv = 4;
      explicit_iv = 8;
      break;
    case NID_chacha20_poly1305:
      cipher = EVP_chacha20_poly1305();
      fixed_iv = 12;
      break;
    default:
      return nullptr;
  }
  const EVP_MD* prf_md = SSL_CIPHER_get_handshake_digest(suite);
  if (!cipher || !prf_md) return nullptr;

  // AEAD suites have no MAC keys: client key, server key, client IV, server IV.
  const size_t key_len = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
  // Sized for the largest case, a 32-byte key with 12-byte IVs: 88 bytes.
  uint8_t block[2 * 32 + 2 * 12];
  // For example, AES-128-GCM needs 2×16 + 2×4 = 40 bytes.
  const size_t block_len = 2 * key_len + 2 * fixed_iv;
  if (block_len > sizeof block || !ExpandKeys(ssl, prf_md, block, block_len)) return nullptr;

  std::unique_ptr<DtlsRecordCipher> c(new DtlsRecordCipher());
  c->fixed_iv_ = fixed_iv;
  c->explicit_iv_ = explicit_iv;
  // Sealing continues from next_write_sequence, and each successful Seal advances it by one.
  c->next_sequence_ = next_write_sequence;
  c->seal_ = KeyedContext(cipher, block, true);
  c->open_ = KeyedContext(cipher, block + key_len, false);
  std::memcpy(c->write_iv_, block + 2 * key_len, fixed_iv);
  std::memcpy(c->read_iv_, block + 2 * key_len + fixed_iv, fixed_iv);
  // The block is wiped before the null check, so the key bytes are cleared even when a context
  // failed.
  OPENSSL_cleanse(block, sizeof block);
  if (!c->seal_ || !c->open_) return nullptr;
  return c;
}

DtlsRecordCipher::~DtlsRecordCipher() {
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
  OPENSSL_cleanse(write_iv_, sizeof write_iv_);
  OPENSSL_cleanse(read_iv_, sizeof read_iv_);
}

// AES-GCM: the 4-byte salt, then the 8 explicit bytes (which we make equal
// to seq_num, as OpenSSL does, so they never repeat under one key).
// ChaCha20-Poly1305: the 12-byte IV XOR seq_num, right-aligned.
void DtlsRecordCipher::Nonce(const uint8_t* iv, uint64_t seq_num, const uint8_t* explicit_part,
                             uint8_t* nonce) const {
  if (explicit_iv_) {
    std::memcpy(nonce, iv, 4);
    std::memcpy(nonce + 4, explicit_part, 8);
    return;
  }
  std::memcpy(nonce, iv, 12);
  // The XOR touches only the last 8 of the 12 bytes; the low byte of seq_num changes nonce[11].
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(seq_num >> (8 * (7 - i)));
}

// Appends one record to out. On failure out is cut back to its earlier length and the sequence is
// not advanced.
bool DtlsRecordCipher::Seal(uint8_t type, std::span<const uint8_t> data, std::string& out) {
  if (data.size() > kMaxPlaintext || next_sequence_ > kDtlsMaxSequence) return false;
  const uint64_t seq_num = SeqNum(kEpoch, next_sequence_);
  // For AES-GCM with 100 bytes of data the fragment is 8 + 100 + 16 = 124 bytes.
  const size_t fragment = explicit_iv_ + data.size() + kTagSize;
  const size_t start = out.size();
  out.resize(start + kDtlsHeaderSize + fragment);
  auto* rec = reinterpret_cast<uint8_t*>(out.data() + start);
  WriteDtlsHeader(rec, type, kEpoch, next_sequence_, fragment);
  uint8_t* body = rec + kDtlsHeaderSize;
  // The explicit nonce is seq_num in big-endian order and is written into the record itself.
  for (size_t i = 0; i < explicit_iv_; ++i)
    body[i] = static_cast<uint8_t>(seq_num >> (8 * (explicit_iv_ - 1 - i)));
  uint8_t nonce[12];
  Nonce(write_iv_, seq_num, body, nonce);
  uint8_t ad[13];
  // The additional data carries the plaintext length, not the fragment length.
  AdditionalData(ad, seq_num, type, data.size());
  int n = 0, tail = 0;
  uint8_t* cipher_text = body + explicit_iv_;
  bool ok =
      EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, nonce) == 1 &&
      EVP_EncryptUpdate(seal_, nullptr, &n, ad, sizeof ad) == 1 &&
      (data.empty() || EVP_EncryptUpdate(seal_, cipher_text, &n, data.data(),
                                         static_cast<int>(data.size())) == 1) &&
      EVP_EncryptFinal_ex(seal_, cipher_text + data.size(), &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, kTagSize, cipher_text + data.size()) == 1;
  if (!ok) {
    out.resize(start);
    return false;
  }
  ++next_sequence_;
  return true;
}

// Refuses records from another epoch and fragments too short to hold the explicit nonce and tag.
bool DtlsRecordCipher::Open(const DtlsRecord& record, std::string& plain) {
  if (record.epoch != kEpoch || record.fragment.size() < explicit_iv_ + kTagSize) return false;
  // For ChaCha20-Poly1305 (no explicit nonce), a 50-byte fragment gives 34 bytes of plaintext.
  const size_t length = record.fragment.size() - explicit_iv_ - kTagSize;
  if (length > kMaxPlaintext) return false;
  const uint64_t seq_num = SeqNum(record.epoch, record.sequence);
  const uint8_t* body = record.fragment.data();
  uint8_t nonce[12];
  Nonce(read_iv_, seq_num, body, nonce);
  uint8_t ad[13];
  AdditionalData(ad, seq_num, record.type, length);
  uint8_t tag[kTagSize];
  // The tag is the last 16 bytes of the fragment. It is set before DecryptFinal, which verifies
  // it.
  std::memcpy(tag, body + explicit_iv_ + length, kTagSize);
  plain.resize(length);
  auto* out = reinterpret_cast<uint8_t*>(plain.data());
  int n = 0, tail = 0;
  bool ok = EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_DecryptUpdate(open_, nullptr, &n, ad, sizeof ad) == 1 &&
            (length == 0 || EVP_DecryptUpdate(open_, out, &n, body + explicit_iv_,
                                              static_cast<int>(length)) == 1) &&
            EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(open_, out + length, &tail) == 1;
  if (!ok) plain.clear();  // never hand out unauthenticated bytes
  return ok;
}

}  // namespace vantrel::webrtc
