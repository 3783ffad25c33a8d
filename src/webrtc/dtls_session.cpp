// DTLS over memory BIOs. The write side is a small custom BIO that turns each
// OpenSSL write into one datagram (DTLS expects datagram semantics, which a
// plain memory BIO would lose by concatenating records); the read side is a
// memory BIO fed one datagram at a time and drained after each.
#include "webrtc/dtls_session.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>

#include "common/strings.h"
#include "webrtc/sdp.h"
#include "webrtc/webrtc_limits.h"

namespace vantrel::webrtc {

namespace {

struct Identity {
  SSL_CTX* ctx = nullptr;
  std::string fingerprint;
  std::string error;
};

int ExIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string OpenSslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return e ? Sprintf("%s: %s", what, buf) : std::string(what);
}

int VerifyCallback(int /*preverify_ok*/, X509_STORE_CTX* store) {
  // The peer's certificate is self-signed, so chain checks always "fail";
  // what makes it trusted is that its digest matches the fingerprint the
  // peer put in its offer, which signaling delivered.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* session = ssl ? static_cast<DtlsSession*>(SSL_get_ex_data(ssl, ExIndex())) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!session || !cert) return 0;
  return session->CheckPeerCertificate(cert) ? 1 : 0;
}

// The datagram write BIO.
int DgramWrite(BIO* bio, const char* data, int size) {
  auto* session = static_cast<DtlsSession*>(BIO_get_data(bio));
  if (session) session->AppendDatagram(data, size);
  return size;
}

long DgramCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return static_cast<long>(kSctpPathMtu + 100);
    default:
      return 0;
  }
}

int DgramCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* DgramMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vantrel dtls out");
    BIO_meth_set_write(m, DgramWrite);
    BIO_meth_set_ctrl(m, DgramCtrl);
    BIO_meth_set_create(m, DgramCreate);
    return m;
  }();
  return method;
}

Identity MakeIdentity() {
  Identity id;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  SSL_CTX* ctx = nullptr;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  do {
    if (!key || !cert) {
      id.error = OpenSslError("cannot create DTLS key");
      break;
    }
    X509_set_version(cert, 2);
    uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vantrel"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (!X509_sign(cert, key, EVP_sha256())) {
      id.error = OpenSslError("cannot sign DTLS certificate");
      break;
    }
    if (!X509_digest(cert, EVP_sha256(), digest, &len)) {
      id.error = OpenSslError("cannot digest DTLS certificate");
      break;
    }
    ctx = SSL_CTX_new(DTLS_client_method());
    if (!ctx) {
      id.error = OpenSslError("cannot create DTLS context");
      break;
    }
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305");
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyCallback);
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      id.error = OpenSslError("cannot load DTLS certificate");
      SSL_CTX_free(ctx);
      ctx = nullptr;
      break;
    }
    id.ctx = ctx;
    id.fingerprint = FormatFingerprint(std::vector<uint8_t>(digest, digest + len));
  } while (false);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

const Identity& ProcessIdentity() {
  // One certificate per process, made on first use and kept for its life.
  static const Identity* id = new Identity(MakeIdentity());
  return *id;
}

const EVP_MD* DigestFor(const std::string& alg) {
  if (alg == "sha-256") return EVP_sha256();
  if (alg == "sha-384") return EVP_sha384();
  if (alg == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

Result<std::string> LocalFingerprintSha256() {
  const auto& id = ProcessIdentity();
  if (!id.ctx) return Fail(id.error);
  return id.fingerprint;
}

Result<std::unique_ptr<DtlsSession>> DtlsSession::New(std::string fingerprint_algorithm,
                                                      std::vector<uint8_t> fingerprint) {
  const auto& id = ProcessIdentity();
  if (!id.ctx) return Fail(id.error);
  if (!DigestFor(fingerprint_algorithm)) return Fail("unsupported fingerprint algorithm");
  std::unique_ptr<DtlsSession> s(new DtlsSession());
  s->alg_ = std::move(fingerprint_algorithm);
  s->expected_ = std::move(fingerprint);
  s->ssl_ = SSL_new(id.ctx);
  if (!s->ssl_) return Fail(OpenSslError("cannot create DTLS session"));
  SSL_set_ex_data(s->ssl_, ExIndex(), s.get());
  s->rbio_ = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(DgramMethod());
  if (!s->rbio_ || !wbio) {
    BIO_free(s->rbio_);
    BIO_free(wbio);
    s->rbio_ = nullptr;
    return Fail(OpenSslError("cannot create DTLS buffers"));
  }
  BIO_set_mem_eof_return(s->rbio_, -1);
  BIO_set_data(wbio, s.get());
  SSL_set_bio(s->ssl_, s->rbio_, wbio);
  SSL_set_connect_state(s->ssl_);
  DTLS_set_link_mtu(s->ssl_, kSctpPathMtu + 100);
  return s;
}

DtlsSession::~DtlsSession() {
  if (ssl_) SSL_free(ssl_);
}

bool DtlsSession::CheckPeerCertificate(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* md = DigestFor(alg_);
  if (!md || !X509_digest(cert, md, digest, &len)) return false;
  bool ok = len == expected_.size() && CRYPTO_memcmp(digest, expected_.data(), len) == 0;
  verified_ = ok;
  return ok;
}

void DtlsSession::AppendDatagram(const char* data, int size) {
  // OpenSSL must never write under the keys records_ uses: its sequence
  // numbers, and with them the AEAD nonces, would repeat ours.
  if (records_ || size <= 0) return;
  ForEachDtlsRecord({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)},
                    [this](const DtlsRecord& r) {
                      if (r.epoch == DtlsRecordCipher::kEpoch)
                        next_write_sequence_ = std::max(next_write_sequence_, r.sequence + 1);
                      else if (r.epoch > DtlsRecordCipher::kEpoch)
                        other_epoch_written_ = true;
                    });
  if (sink_) sink_->emplace_back(data, static_cast<size_t>(size));
}

void DtlsSession::NoteRecordsFedToOpenSsl(const uint8_t* data, size_t size) {
  ForEachDtlsRecord({data, size}, [this](const DtlsRecord& r) {
    if (r.epoch == DtlsRecordCipher::kEpoch) read_window_.SeenThrough(r.sequence);
  });
}

void DtlsSession::TakeOverRecords() {
  // A client that finished its handshake wrote its Finished in epoch 1; if
  // that was not seen, or another epoch was, OpenSSL keeps the records.
  if (next_write_sequence_ == 0 || other_epoch_written_) return;
  records_ = DtlsRecordCipher::ForClient(ssl_, next_write_sequence_);
}

// Records after the handshake: application data and alerts of epoch 1 are
// opened; anything else (a late retransmission of the handshake's last
// flight, a renegotiation request) is dropped, as are records that repeat,
// fall behind the replay window or do not authenticate.
void DtlsSession::OpenRecords(const uint8_t* data, size_t size, DtlsOutput& out) {
  std::string plain;
  ForEachDtlsRecord({data, size}, [&](const DtlsRecord& r) {
    if (dead_ || r.version != kDtls12Version || r.epoch != DtlsRecordCipher::kEpoch) return;
    if (r.type != kDtlsApplicationData && r.type != kDtlsAlert) return;
    if (!read_window_.Fresh(r.sequence) || !records_->Open(r, plain)) return;
    read_window_.Accept(r.sequence);
    out.from_peer = true;
    if (r.type == kDtlsApplicationData) {
      if (!plain.empty()) out.plaintext.push_back(std::move(plain));
      return;
    }
    if (plain.size() != 2) return;
    const int level = static_cast<uint8_t>(plain[0]);
    const int description = static_cast<uint8_t>(plain[1]);
    if (description == 0) {  // close_notify
      out.peer_closed = true;
      dead_ = true;
    } else if (level == 2) {
      dead_ = true;
      out.error = Error(Sprintf("DTLS read failed: the peer sent fatal alert %d", description));
    }
  });
}

void DtlsSession::TakeError(DtlsOutput& out, const char* what) {
  dead_ = true;
  out.error = Error(OpenSslError(what));
}

void DtlsSession::DrainReads(DtlsOutput& out) {
  char buf[16384 + 2048];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      out.plaintext.emplace_back(buf, static_cast<size_t>(n));
      continue;
    }
    if (!EndedWithoutError(n, out)) TakeError(out, "DTLS read failed");
    return;
  }
}

bool DtlsSession::EndedWithoutError(int result, DtlsOutput& out) {
  int err = SSL_get_error(ssl_, result);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
  if (err == SSL_ERROR_ZERO_RETURN) {  // close_notify
    out.peer_closed = true;
    dead_ = true;
    return true;
  }
  return false;
}

void DtlsSession::Step(DtlsOutput& out) {
  if (dead_) return;
  if (!established_) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      // Belt and braces: the verify callback refused a wrong certificate, and
      // here a handshake that somehow ran without checking one is refused too.
      X509* peer = SSL_get1_peer_certificate(ssl_);
      bool ok = peer && CheckPeerCertificate(peer);
      X509_free(peer);
      if (!ok) {
        dead_ = true;
        out.error = Error("peer certificate does not match the offer's fingerprint");
        return;
      }
      established_ = true;
      out.handshake_completed = true;
      DrainReads(out);
      if (!dead_) TakeOverRecords();
      return;
    }
    if (EndedWithoutError(r, out)) return;
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK && !verified_) {
      ERR_clear_error();
      dead_ = true;
      out.error =
          Error("DTLS handshake failed: peer certificate does not match the offer's fingerprint");
      return;
    }
    TakeError(out, "DTLS handshake failed");
    return;
  }
  DrainReads(out);
}

DtlsOutput DtlsSession::Start() {
  DtlsOutput out;
  std::lock_guard lock(mu_);
  started_ = true;
  sink_ = &out.datagrams;
  Step(out);
  sink_ = nullptr;
  return out;
}

DtlsOutput DtlsSession::Feed(const uint8_t* data, size_t size) {
  DtlsOutput out;
  std::lock_guard lock(mu_);
  // Before Start, a datagram would make OpenSSL send its ClientHello early,
  // on a path ICE has not confirmed, and then wait a whole retransmission
  // time-out; it is dropped instead.
  if (dead_ || !started_) return out;
  if (records_) {
    OpenRecords(data, size, out);
    return out;
  }
  NoteRecordsFedToOpenSsl(data, size);
  const bool handshaking = !established_;
  sink_ = &out.datagrams;
  BIO_write(rbio_, data, static_cast<int>(size));
  Step(out);
  // OpenSSL silently drops a record that fails to authenticate; after the
  // handshake only what it returns shows that one did.
  out.from_peer = handshaking || !out.plaintext.empty() || out.peer_closed;
  // Leftovers of a datagram OpenSSL did not take must not prefix the next one.
  (void)BIO_reset(rbio_);
  BIO_set_mem_eof_return(rbio_, -1);
  sink_ = nullptr;
  return out;
}

DtlsOutput DtlsSession::HandleTimeout() {
  DtlsOutput out;
  std::lock_guard lock(mu_);
  if (dead_ || established_) return out;
  sink_ = &out.datagrams;
  if (DTLSv1_handle_timeout(ssl_) < 0) TakeError(out, "DTLS handshake timed out");
  sink_ = nullptr;
  return out;
}

DtlsOutput DtlsSession::Encrypt(const void* data, size_t size) {
  DtlsOutput out;
  std::lock_guard lock(mu_);
  if (dead_ || !established_) return out;
  if (records_) {
    std::string record;
    if (records_->Seal(kDtlsApplicationData, {static_cast<const uint8_t*>(data), size}, record)) {
      out.datagrams.push_back(std::move(record));
    } else {
      dead_ = true;
      out.error = Error("DTLS write failed: cannot seal the record");
    }
    return out;
  }
  sink_ = &out.datagrams;
  int n = SSL_write(ssl_, data, static_cast<int>(size));
  if (n <= 0) {
    int err = SSL_get_error(ssl_, n);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
      TakeError(out, "DTLS write failed");
  }
  sink_ = nullptr;
  return out;
}

bool DtlsSession::SealInto(const void* data, size_t size, std::string& record) {
  std::lock_guard lock(mu_);
  if (dead_ || !records_) return false;
  record.clear();
  return records_->Seal(kDtlsApplicationData, {static_cast<const uint8_t*>(data), size}, record);
}

DtlsOutput DtlsSession::Shutdown() {
  DtlsOutput out;
  std::lock_guard lock(mu_);
  if (dead_ || !established_) return out;
  if (records_) {
    const uint8_t close_notify[2] = {1, 0};  // warning, close_notify
    std::string record;
    if (records_->Seal(kDtlsAlert, close_notify, record))
      out.datagrams.push_back(std::move(record));
    dead_ = true;
    return out;
  }
  sink_ = &out.datagrams;
  SSL_shutdown(ssl_);
  dead_ = true;
  sink_ = nullptr;
  return out;
}

std::optional<std::chrono::milliseconds> DtlsSession::NextTimeout() {
  std::lock_guard lock(mu_);
  if (dead_ || established_) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

bool DtlsSession::Established() {
  std::lock_guard lock(mu_);
  return established_;
}

bool DtlsSession::SealsOwnRecords() {
  std::lock_guard lock(mu_);
  return records_ != nullptr;
}

}  // namespace vantrel::webrtc
