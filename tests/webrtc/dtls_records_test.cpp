// Record framing and the anti-replay window, the parts of our DTLS record
// layer that decide which bytes are even offered to the cipher.
#include "webrtc/dtls_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::webrtc {
namespace {

TEST(DtlsRecords, WalksWholeRecordsAndIgnoresATruncatedTail) {
  std::vector<uint8_t> datagram(kDtlsHeaderSize + 3);
  WriteDtlsHeader(datagram.data(), kDtlsApplicationData, 1, 0x0102030405, 3);
  datagram[13] = 'a', datagram[14] = 'b', datagram[15] = 'c';
  std::vector<uint8_t> second(kDtlsHeaderSize);
  WriteDtlsHeader(second.data(), kDtlsAlert, 0xabcd, kDtlsMaxSequence, 0);
  datagram.insert(datagram.end(), second.begin(), second.end());
  // A third header that promises more bytes than the datagram holds.
  std::vector<uint8_t> cut(kDtlsHeaderSize + 1);
  WriteDtlsHeader(cut.data(), kDtlsApplicationData, 1, 9, 40);
  datagram.insert(datagram.end(), cut.begin(), cut.end());

  std::vector<DtlsRecord> seen;
  ForEachDtlsRecord(datagram, [&](const DtlsRecord& r) { seen.push_back(r); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, kDtlsApplicationData);
  EXPECT_EQ(seen[0].version, kDtls12Version);
  EXPECT_EQ(seen[0].epoch, 1);
  EXPECT_EQ(seen[0].sequence, 0x0102030405u);
  EXPECT_EQ(std::string(seen[0].fragment.begin(), seen[0].fragment.end()), "abc");
  EXPECT_EQ(seen[0].header.data(), datagram.data());
  EXPECT_EQ(seen[1].type, kDtlsAlert);
  EXPECT_EQ(seen[1].epoch, 0xabcd);
  EXPECT_EQ(seen[1].sequence, kDtlsMaxSequence);
  EXPECT_TRUE(seen[1].fragment.empty());

  // Shorter than a header: nothing.
  int calls = 0;
  ForEachDtlsRecord(std::span(datagram.data(), kDtlsHeaderSize - 1),
                    [&](const DtlsRecord&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(DtlsReplayWindow, RefusesRepeatsAndWhatFellOutOfTheWindow) {
  struct Step {
    const char* what;
    uint64_t sequence;
    bool fresh;  // expected before Accept; accepted when fresh
  };
  const Step steps[] = {
      {"the first record", 5, true},
      {"it again", 5, false},
      {"an older one, never seen", 3, true},
      {"that one again", 3, false},
      {"far ahead", 200, true},
      {"63 behind the top", 137, true},
      {"64 behind the top: too old to tell", 136, false},
      {"a repeat of the top", 200, false},
      {"the next", 201, true},
      {"137 again, now 64 behind", 137, false},
      {"a jump of more than the window", 1000, true},
      {"just below it, never seen", 999, true},
      {"the jump's old neighbour", 201, false},
  };
  DtlsReplayWindow w;
  for (const auto& s : steps) {
    EXPECT_EQ(w.Fresh(s.sequence), s.fresh) << s.what;
    if (s.fresh) w.Accept(s.sequence);
  }

  // What OpenSSL read during the handshake counts as seen, all of it.
  DtlsReplayWindow after;
  after.SeenThrough(2);
  for (uint64_t seq : {0, 1, 2}) EXPECT_FALSE(after.Fresh(seq)) << seq;
  EXPECT_TRUE(after.Fresh(3));
  after.Accept(3);
  after.SeenThrough(1);  // never moves back
  EXPECT_FALSE(after.Fresh(3));
  EXPECT_TRUE(after.Fresh(4));
}

}  // namespace
}  // namespace vantrel::webrtc
