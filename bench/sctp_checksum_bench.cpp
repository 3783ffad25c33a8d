// What checksumming SCTP packets costs the transport: our CRC32c (the
// processor's crc32 instruction where it has one) against usrsctp's own,
// which the transport used before, over the same 1200-byte packets. Both
// directions of a bulk transfer checksum about the bytes moved (data one
// way, a few acknowledgements the other), so the time per 100 MB is what a
// transfer of 100 MB spends on it.
//   build/bench/sctp_checksum_bench [--mib 512]
#include <usrsctp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "webrtc/sctp_checksum.h"

namespace {

constexpr size_t kPacket = 1200;

template <class Fn>
double SecondsPer100MB(const std::vector<uint8_t>& data, size_t rounds, Fn fn) {
  uint32_t sink = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (size_t r = 0; r < rounds; ++r)
    for (size_t off = 0; off + kPacket <= data.size(); off += kPacket) sink ^= fn(data.data() + off);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (sink == 0x12345678) std::puts("");  // keeps the work from being optimised away
  return s / (static_cast<double>(rounds) * static_cast<double>(data.size()) / 1e8);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 512;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
  // 4 MiB of packets, checksummed over and over: they stay in cache, as a
  // packet just written does.
  std::vector<uint8_t> data(kPacket * 3495);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  size_t rounds = std::max<size_t>(1, mib * 1024 * 1024 / data.size());
  for (int run = 0; run < 3; ++run) {
    double theirs = SecondsPer100MB(data, rounds, [](const uint8_t* p) {
      return usrsctp_crc32c(const_cast<uint8_t*>(p), kPacket);
    });
    double ours = SecondsPer100MB(data, rounds, [](const uint8_t* p) {
      return vantrel::webrtc::Crc32c({p, kPacket});
    });
    std::printf(
        "{\"run\":%d,\"usrsctp_s_per_100MB\":%.4f,\"ours_s_per_100MB\":%.4f,\"usrsctp_over_ours\":%.1f}\n",
        run, theirs, ours, theirs / ours);
  }
}
