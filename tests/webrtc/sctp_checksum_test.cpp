#include "webrtc/sctp_checksum.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vantrel::webrtc {
namespace {

TEST(SctpChecksum, KnownValues) {
  // RFC 3720 appendix B.4 and the usual check value.
  struct Case {
    std::vector<uint8_t> data;
    uint32_t crc;
  };
  std::string digits = "123456789";
  std::vector<Case> cases = {
      {{digits.begin(), digits.end()}, 0xE3069283u},
      {std::vector<uint8_t>(32, 0x00), 0x8A9136AAu},
      {std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
      {{}, 0x00000000u},
  };
  std::vector<uint8_t> ascending(32);
  for (int i = 0; i < 32; ++i) ascending[i] = static_cast<uint8_t>(i);
  cases.push_back({ascending, 0x46DD794Eu});
  for (const auto& c : cases) EXPECT_EQ(Crc32c(c.data.data(), c.data.size()), c.crc);
}

// Packets of every length around the 8-byte steps of the instruction loop,
// stamped here, must carry what usrsctp itself would put in the field, and a
// single flipped bit anywhere must be caught.
TEST(SctpChecksum, StampsWhatUsrsctpComputesAndCatchesABitFlip) {
  std::mt19937 rng(7);
  for (size_t size : {12u, 13u, 19u, 20u, 21u, 28u, 100u, 1187u, 1200u}) {
    std::vector<uint8_t> packet(size);
    for (auto& b : packet) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> zeroed = packet;
    std::memset(zeroed.data() + 8, 0, 4);
    uint32_t theirs = usrsctp_crc32c(zeroed.data(), zeroed.size());

    StampSctpChecksum(packet.data(), packet.size());
    uint32_t ours;
    std::memcpy(&ours, packet.data() + 8, 4);
    EXPECT_EQ(ours, theirs) << size << " bytes";
    EXPECT_TRUE(SctpChecksumMatches(packet.data(), packet.size()));

    size_t bit = rng() % (size * 8);
    packet[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(SctpChecksumMatches(packet.data(), packet.size())) << "bit " << bit;
  }
  uint8_t short_packet[11] = {};
  EXPECT_FALSE(SctpChecksumMatches(short_packet, sizeof short_packet));
}

}  // namespace
}  // namespace vantrel::webrtc
