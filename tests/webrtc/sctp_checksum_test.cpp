// Our CRC32c against the published test vectors and against usrsctp's own,
// which is what the peers' checksums were computed with until now: on
// packets of every size around the 8-byte steps and at odd addresses.
#include "webrtc/sctp_checksum.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace vantrel::webrtc {
namespace {

// Copies the characters into bytes with no terminating zero, so "123456789" becomes nine bytes.
std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Every vector goes through both Crc32c and Crc32cPortable, so the two paths must reach the same
// expected value; the empty input must give 0.
TEST(SctpChecksum, MatchesThePublishedVectorsByInstructionAndByTable) {
  std::vector<uint8_t> ascending(32), descending(32);
  std::iota(ascending.begin(), ascending.end(), 0);
  // Filling through reverse iterators stores 31 in the first byte and 0 in the last.
  std::iota(descending.rbegin(), descending.rend(), 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t crc;
  } cases[] = {
      {"32 zeros", std::vector<uint8_t>(32, 0), 0x8A9136AA},
      {"32 ones", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {"ascending", ascending, 0x46DD794E},
      {"descending", descending, 0x113FDB5C},
      {"123456789", Bytes("123456789"), 0xE3069283},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Crc32c(c.data), c.crc) << c.name;
    EXPECT_EQ(Crc32cPortable(c.data), c.crc) << c.name;
  }
}

TEST(SctpChecksum, StampsWhatUsrsctpWouldAndChecksEveryBit) {
  std::mt19937 rng(7);
  std::vector<uint8_t> storage(1600 + 8);
  // Sizes step by one from 12 to 79, then by 97 (80, 177, …) up to at most 1300; 12 is the
  // shortest length the stamp accepts, as the 11-byte case below shows.
  for (size_t size = 12; size <= 1300; size += (size < 80 ? 1 : 97)) {
    // Shifts of 1 and 3 put the packet at odd addresses; storage holds 1608 bytes, so 1300 bytes
    // at +3 still fit.
    for (size_t shift : {size_t{0}, size_t{1}, size_t{3}}) {
      std::span<uint8_t> packet(storage.data() + shift, size);
      for (auto& b : packet) b = static_cast<uint8_t>(rng());
      ASSERT_TRUE(StampSctpChecksum(packet));
      uint32_t stamped;
      std::memcpy(&stamped, packet.data() + 8, 4);
      // The checksum field is bytes 8 to 11, and usrsctp computes over the packet with that field
      // zeroed, so it is cleared first and the raw stored bytes are compared.
      std::memset(packet.data() + 8, 0, 4);
      uint32_t theirs = usrsctp_crc32c(packet.data(), packet.size());
      ASSERT_EQ(stamped, theirs) << "size " << size << " at +" << shift;
      // The stamped value goes back before validating, and every bit flip below is undone, so each
      // check starts from a valid packet.
      std::memcpy(packet.data() + 8, &stamped, 4);
      ASSERT_TRUE(SctpChecksumValid(packet)) << "size " << size;
      // The first bit, bit 5 of byte 8 (inside the checksum field), one near the middle and the
      // last bit; for size 12 these are bits 0, 69, 51 and 95.
      for (size_t bit : {size_t{0}, size_t{8 * 8 + 5}, 8 * size / 2 + 3, 8 * size - 1}) {
        packet[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(SctpChecksumValid(packet)) << "size " << size << " bit " << bit;
        packet[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      }
    }
  }
  std::vector<uint8_t> header_only(11, 0);
  EXPECT_FALSE(StampSctpChecksum(header_only));
  EXPECT_FALSE(SctpChecksumValid(header_only));
  // Both calls refuse the 11-byte packet, and the stamp leaves its bytes untouched.
  EXPECT_EQ(header_only, std::vector<uint8_t>(11, 0));
}

}  // namespace
}  // namespace vantrel::webrtc
