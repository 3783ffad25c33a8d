// What the DTLS record layer costs the transport once the handshake is done:
// sealing SCTP packets into records and opening the peer's, as our own
// record layer (DtlsSession after the handshake) does it, against OpenSSL's
// record layer doing the same on the other end of the same session, with the
// same suite and the same 1200-byte packets.
// --packet 64 gives the size of an acknowledgement, where the work per record
// rather than per byte is what counts.
//   build/bench/dtls_record_bench [--mib 256] [--packet 1200]
//                                 [--suite ECDHE-ECDSA-AES128-GCM-SHA256]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/dtls_server_fixture.h"
#include "webrtc/dtls_session.h"

namespace {

using vantrel::webrtc::DtlsSession;
using vantrel::webrtc::DtlsTestServer;

constexpr size_t kBatch = 4096;  // records made ahead of each timed opening run

double Per100MB(double seconds, size_t bytes) {
  return seconds * 1e8 / static_cast<double>(bytes);
}

template <class Fn>
double Time(Fn fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  size_t packet_size = 1200;
  const char* suite = "ECDHE-ECDSA-AES128-GCM-SHA256";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--mib") mib = static_cast<size_t>(std::atol(argv[i + 1]));
    if (a == "--suite") suite = argv[i + 1];
    if (a == "--packet")
      packet_size = std::clamp<size_t>(static_cast<size_t>(std::atol(argv[i + 1])), 1, 16384);
  }
  DtlsTestServer server(suite);
  auto client = DtlsSession::New("sha-256", server.Fingerprint());
  if (!client || vantrel::webrtc::HandshakeWith(**client, server).error || !server.Finished()) {
    std::fprintf(stderr, "handshake failed\n");
    return 1;
  }
  if (!(*client)->SealsOwnRecords()) {
    std::fprintf(stderr, "suite %s is not sealed by our record layer\n", suite);
    return 1;
  }
  const std::string packet(packet_size, 'x');
  const size_t packets = mib * 1024 * 1024 / packet_size;
  const size_t bytes = packets * packet_size;

  // Sealing: ours, then OpenSSL's (the server writing the same packets).
  // Ours into one buffer used again and again, as the transport does.
  size_t sealed = 0;
  std::string record;
  double ours_seal = Time([&] {
    for (size_t i = 0; i < packets; ++i)
      sealed += (*client)->SealInto(packet.data(), packet_size, record) ? 1 : 0;
  });
  double ossl_seal = Time([&] {
    for (size_t i = 0; i < packets; ++i) sealed += server.Write(packet).empty() ? 0 : 1;
  });

  // Opening, in batches made ahead and not timed: ours opens the server's
  // records, OpenSSL (the server) opens ours.
  double ours_open = 0, ossl_open = 0;
  size_t opened = 0;
  for (size_t done = 0; done < packets; done += kBatch) {
    size_t n = std::min(kBatch, packets - done);
    std::vector<std::string> down, up;
    for (size_t i = 0; i < n; ++i) {
      down.push_back(server.Write(packet));
      up.push_back(std::move((*client)->Encrypt(packet.data(), packet_size).datagrams.at(0)));
    }
    ours_open += Time([&] {
      for (const auto& d : down)
        opened +=
            (*client)->Feed(reinterpret_cast<const uint8_t*>(d.data()), d.size()).plaintext.size();
    });
    server.received.clear();
    ossl_open += Time([&] {
      for (const auto& d : up) server.Feed(d);
    });
    opened += server.received.size() / packet_size;
  }
  if (sealed != 2 * packets || opened != 2 * packets) {
    std::fprintf(stderr, "lost records: sealed %zu, opened %zu of %zu each\n", sealed, opened,
                 2 * packets);
    return 1;
  }
  std::printf("dtls record bench: %zu MiB in %zu-byte packets, suite %s, seconds per 100 MB\n", mib,
              packet_size, server.Cipher().c_str());
  std::printf("sealing: ours %.3f s, openssl %.3f s; openssl / ours %.2fx\n",
              Per100MB(ours_seal, bytes), Per100MB(ossl_seal, bytes), ossl_seal / ours_seal);
  std::printf("opening: ours %.3f s, openssl %.3f s; openssl / ours %.2fx\n",
              Per100MB(ours_open, bytes), Per100MB(ossl_open, bytes), ossl_open / ours_open);
  return 0;
}
