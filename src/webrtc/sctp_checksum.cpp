#include "webrtc/sctp_checksum.h"

#include <nmmintrin.h>

#include <array>
#include <cstring>

namespace vantrel::webrtc {

namespace {

constexpr size_t kCommonHeader = 12;
constexpr size_t kChecksumAt = 8;

// Reflected CRC32c table, for machines without the instruction.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = MakeTable();

uint32_t UpdateByTable(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

__attribute__((target("sse4.2"))) uint32_t UpdateByInstruction(uint32_t crc, const uint8_t* p,
                                                               size_t n) {
  uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
  }
  auto c32 = static_cast<uint32_t>(c);
  for (; n > 0; --n, ++p) c32 = _mm_crc32_u8(c32, *p);
  return c32;
}

uint32_t Update(uint32_t crc, const uint8_t* p, size_t n) {
  return Crc32cInHardware() ? UpdateByInstruction(crc, p, n) : UpdateByTable(crc, p, n);
}

// The packet's checksum with its checksum field read as zero, in the byte
// order it is stored in (the reflected CRC's low byte first).
uint32_t PacketChecksum(const uint8_t* packet, size_t size) {
  static constexpr uint8_t kZero[4] = {};
  uint32_t crc = Update(0xFFFFFFFFu, packet, kChecksumAt);
  crc = Update(crc, kZero, sizeof kZero);
  crc = Update(crc, packet + kCommonHeader, size - kCommonHeader);
  return ~crc;
}

void StoreLittleEndian(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

bool Crc32cInHardware() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}

uint32_t Crc32c(const uint8_t* data, size_t size) {
  return ~Update(0xFFFFFFFFu, data, size);
}

void StampSctpChecksum(uint8_t* packet, size_t size) {
  if (size < kCommonHeader) return;
  StoreLittleEndian(packet + kChecksumAt, PacketChecksum(packet, size));
}

bool SctpChecksumMatches(const uint8_t* packet, size_t size) {
  if (size < kCommonHeader) return false;
  uint8_t expected[4];
  StoreLittleEndian(expected, PacketChecksum(packet, size));
  return std::memcmp(expected, packet + kChecksumAt, 4) == 0;
}

}  // namespace vantrel::webrtc
