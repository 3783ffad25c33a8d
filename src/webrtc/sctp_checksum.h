// The CRC32c checksum of an SCTP packet, computed here instead of by
// usrsctp: its own is a byte-wise table walk that costs a few percent of
// the CPU of a bulk transfer, and the processor's crc32 instruction does
// the same work an order of magnitude faster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::webrtc {

// CRC32c (Castagnoli, reflected, initial and final value all ones) of data.
uint32_t Crc32c(std::span<const uint8_t> data);

// The same by table, as Crc32c computes it where the processor has no
// crc32 instruction.
uint32_t Crc32cPortable(std::span<const uint8_t> data);

// Writes the checksum into an SCTP packet (common header first) in the byte
// order usrsctp and browsers expect. False, and nothing written, for a
// packet shorter than the common header.
bool StampSctpChecksum(std::span<uint8_t> packet);

// Whether an SCTP packet carries the checksum of its contents.
bool SctpChecksumValid(std::span<const uint8_t> packet);

}  // namespace vantrel::webrtc
