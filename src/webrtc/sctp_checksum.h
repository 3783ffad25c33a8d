// The CRC32c checksum of SCTP packets, with the processor's crc32
// instruction. usrsctp computes it byte-table by byte-table for every packet
// in and out; where the instruction exists, usrsctp is told that the checksum
// is done below it, and the packets are stamped and checked here instead.
// The bytes on the wire are the same either way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::webrtc {

// CRC32c (Castagnoli) of data, as RFC 9260 appendix B defines it.
uint32_t Crc32c(const uint8_t* data, size_t size);

// True when Crc32c runs on the crc32 instruction (SSE 4.2).
bool Crc32cInHardware();

// Writes the checksum into an SCTP packet (common header included).
// Packets shorter than the 12-byte common header are left alone.
void StampSctpChecksum(uint8_t* packet, size_t size);

// Whether an SCTP packet carries the right checksum; false for a packet
// shorter than the common header.
bool SctpChecksumMatches(const uint8_t* packet, size_t size);

}  // namespace vantrel::webrtc
