/*
 * Computes CRC32c, using the SSE4.2 crc32 instruction on x86-64 processors that have it and a
 * 256-entry table built at compile time everywhere else. Update carries the raw register and
 * leaves the all-ones start and the final inversion to its callers. Stamping and validation both
 * run the whole packet through the same register, with the four checksum bytes counted as zero, so
 * a stamped packet validates. The result goes into those bytes low byte first.
 */
#include "webrtc/sctp_checksum.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace vantrel::webrtc {

namespace {

// PacketChecksum takes size minus 12 as the tail length, so every caller must first reject packets
// shorter than this.
constexpr size_t kCommonHeaderSize = 12;
constexpr size_t kChecksumOffset = 8;

// Entry i is byte i after eight steps of shifting right and XORing the constant whenever the low
// bit was set.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0x82F63B78u : 0);
    t[i] = c;
  }
  return t;
}

constexpr auto kTable = MakeTable();

uint32_t UpdateByTable(uint32_t crc, const uint8_t* p, size_t n) {
  // Consumes one byte per step: the low byte of the register XOR the input picks the entry, and
  // the register shifts down eight bits.
  for (size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t UpdateByInstruction(uint32_t crc, const uint8_t* p,
                                                               size_t n) {
  uint64_t c = crc;
  // memcpy reads each 8-byte word without an alignment requirement. For n = 13 there is one word
  // step, then five byte steps in the loop below.
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    c = _mm_crc32_u64(c, word);
  }
  auto c32 = static_cast<uint32_t>(c);
  for (; n > 0; --n, ++p) c32 = _mm_crc32_u8(c32, *p);
  return c32;
}

bool HasInstruction() {
  // As a function-local static, the lambda runs once, on the first call, and the language makes
  // that initialisation thread-safe.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return has;
}
#endif

uint32_t Update(uint32_t crc, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (HasInstruction()) return UpdateByInstruction(crc, p, n);
#endif
  return UpdateByTable(crc, p, n);
}

// The packet's checksum with the checksum field itself taken as zero.
uint32_t PacketChecksum(std::span<const uint8_t> packet) {
  static constexpr uint8_t kZero[4] = {};
  // Three pieces: bytes 0–7, four zero bytes in place of 8–11, then the rest. Because the stored
  // field is skipped, an already stamped packet gives the same value as an unstamped one.
  uint32_t crc = Update(0xFFFFFFFFu, packet.data(), kChecksumOffset);
  crc = Update(crc, kZero, sizeof kZero);
  crc = Update(crc, packet.data() + kChecksumOffset + 4, packet.size() - kChecksumOffset - 4);
  return ~crc;
}

}  // namespace

uint32_t Crc32c(std::span<const uint8_t> data) {
  return ~Update(0xFFFFFFFFu, data.data(), data.size());
}

uint32_t Crc32cPortable(std::span<const uint8_t> data) {
  return ~UpdateByTable(0xFFFFFFFFu, data.data(), data.size());
}

// The reflected CRC goes on the wire least significant byte first.
bool StampSctpChecksum(std::span<uint8_t> packet) {
  if (packet.size() < kCommonHeaderSize) return false;
  uint32_t crc = PacketChecksum(packet);
  // For a checksum of 0x11223344 this writes 44 33 22 11 into bytes 8 to 11.
  for (int i = 0; i < 4; ++i) packet[kChecksumOffset + i] = static_cast<uint8_t>(crc >> (8 * i));
  return true;
}

bool SctpChecksumValid(std::span<const uint8_t> packet) {
  if (packet.size() < kCommonHeaderSize) return false;
  uint32_t crc = PacketChecksum(packet);
  for (int i = 0; i < 4; ++i)
    if (packet[kChecksumOffset + i] != static_cast<uint8_t>(crc >> (8 * i))) return false;
  return true;
}

}  // namespace vantrel::webrtc
