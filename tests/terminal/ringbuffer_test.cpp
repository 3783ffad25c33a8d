/*
 * Tests RingBuffer, a bounded byte buffer that drops its oldest bytes on overflow and keeps UTF-8
 * characters whole at the cut, together with the split helpers it relies on. Table-driven cases
 * trace writes against the expected contents and check the size bound. Further tests cover Read,
 * ReadAll, Clear and ReadString's removal of invalid bytes. A multithreaded test checks that
 * snapshots taken while a writer runs are never torn. The last two tests pin down
 * SplitAtRuneBoundary and TrimLeadingContinuation on boundary inputs.
 */
#include "terminal/ringbuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "terminal/utf8split.h"

namespace vantrel {
namespace {

// Builds a string from byte values, so bytes above 0x7F can be written without escapes.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(RingBuffer, WritesDropOldestAndKeepCharactersWhole) {
  // Trace of "cut through a character": capacity 6 holds x E2 82 AC y z; writing Q R drops x and
  // E2, which leaves 82 AC y z Q R, and the orphaned continuation bytes 82 AC are then dropped,
  // giving y z Q R.
  struct Case {
    const char* name;
    size_t max;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"drops the oldest", 10, {"0123456789", "ab"}, "23456789ab"},
      {"oversized write keeps its tail", 4, {"xy", "abcdefgh"}, "efgh"},
      {"oversized write trims continuation", 3, {B({'a', 0xE2, 0x82, 0xAC, 'b', 'c'})}, "bc"},
      {"cut through a character drops its tail",
       6,
       {B({0x78, 0xE2, 0x82, 0xAC, 0x79, 0x7A}), B({0x51, 0x52})},
       B({0x79, 0x7A, 0x51, 0x52})},
      {"only continuation bytes left stay",
       3,
       {B({0xE2, 0x82, 0xAC}), B({0x5A})},
       B({0x82, 0xAC, 0x5A})},
      {"wraps around many times", 5, {"abc", "def", "ghi", "jk"}, "ghijk"},
  };
  for (const auto& c : cases) {
    RingBuffer rb(c.max);
    // Write reports the full input size even when it drops bytes.
    for (const auto& w : c.writes) EXPECT_EQ(rb.Write(w), w.size()) << c.name;
    EXPECT_EQ(rb.ReadAll(), c.want) << c.name;
    EXPECT_LE(rb.Size(), c.max) << c.name;
  }
}

// Capacity 8 after "abcdefgh" and "ij" holds "cdefghij"; Read fills the 4-byte buffer from the
// oldest end and removes those bytes.
TEST(RingBuffer, ReadMovesBytesOutAndEmptyReadIsZero) {
  RingBuffer rb(8);
  char buf[4];
  EXPECT_EQ(rb.Read(buf), 0u);
  rb.Write("abcdefgh");
  rb.Write("ij");  // wraps
  EXPECT_EQ(rb.Read(buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  EXPECT_EQ(rb.ReadAll(), "ghij");
  rb.Clear();
  EXPECT_EQ(rb.ReadAll(), "");
  rb.Write("z");
  EXPECT_EQ(rb.ReadAll(), "z");
}

// 0xFF, the overlong pair C0 AF and the surrogate ED A0 80 are dropped; the euro sign E2 82 AC is
// kept.
TEST(RingBuffer, ReadStringDropsInvalidBytes) {
  RingBuffer rb(64);
  rb.Write(B({0x61, 0xFF, 0x62}));
  rb.Write(B({0xE2, 0x82, 0xAC, 0xC0, 0xAF, 0xED, 0xA0, 0x80}));
  EXPECT_EQ(rb.ReadString(), "ab\xE2\x82\xAC");
}

// One writer and several ReadAll readers at once (run under the sanitizers):
// every snapshot is a contiguous run of the byte sequence that was written.
TEST(RingBuffer, ConcurrentWriterAndReaders) {
  // The writer emits 500,000 bytes of the alphabet in sequence, so the 4096-byte buffer wraps many
  // times and ends full.
  RingBuffer rb(4096);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::string chunk(100, '\0');
    for (int i = 0; i < 5000; ++i) {
      for (int j = 0; j < 100; ++j) chunk[j] = static_cast<char>('a' + (i * 100 + j) % 26);
      rb.Write(chunk);
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        std::string s = rb.ReadAll();
        // Each byte must follow its predecessor in the alphabet mod 26, so 'z' then 'a' passes,
        // and any tear or gap in a snapshot counts as bad.
        for (size_t i = 1; i < s.size(); ++i)
          if ((s[i] - 'a') != (s[i - 1] - 'a' + 1) % 26) ++bad;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(rb.Size(), 4096u);
}

// complete is the prefix length to emit now; the rest is a started but unfinished sequence that is
// held back.
TEST(Utf8Split, SplitAtRuneBoundary) {
  struct Case {
    std::string in;
    size_t complete;
  } cases[] = {
      {B({0x61, 0x62, 0x63, 0xE2, 0x82}), 3},
      {B({0x61, 0x62, 0x63, 0xE2, 0x82, 0xAC}), 6},
      {"", 0},
      {B({0xED, 0xA0}), 2},              // 0xA0 may not follow 0xED
      {B({0xED, 0x9F}), 0},              // but 0x9F may
      {B({0x80, 0x80, 0x80, 0x80}), 4},  // four continuation bytes
      {B({0x61, 0xF0}), 1},
      {B({0xF0, 0x8F}), 2},  // overlong lead: nothing to hold back
      {B({0xF0, 0x90, 0x80}), 0},
      {B({0xF0, 0x90, 0x41}), 3},  // third byte is not a continuation
      {B({0xF0, 0x9F, 0x98, 0x80}), 4},
      {B({0xC0}), 1},  // invalid lead counts as complete
      {B({0xF5, 0x80}), 2},
      {B({0x61, 0xC3}), 1},
  };
  for (const auto& c : cases) {
    auto [complete, rest] = SplitAtRuneBoundary(c.in);
    EXPECT_EQ(complete.size(), c.complete) << testing::PrintToString(c.in);
    // The two parts must rebuild the input, and complete must point into it rather than into a
    // copy.
    EXPECT_EQ(std::string(complete) + std::string(rest), c.in);
    EXPECT_EQ(complete.data(), c.in.data());
  }
}

TEST(Utf8Split, TrimLeadingContinuation) {
  // Leading continuation bytes before a character are removed, but a run of four (more than a
  // character can carry) or input made only of continuation bytes is returned unchanged.
  EXPECT_EQ(TrimLeadingContinuation(B({0x82, 0xAC, 0x79})), "y");
  EXPECT_EQ(TrimLeadingContinuation(B({0x80, 0x80, 0x80, 0x80, 0x61})),
            B({0x80, 0x80, 0x80, 0x80, 0x61}));
  EXPECT_EQ(TrimLeadingContinuation(B({0x80, 0x80})), B({0x80, 0x80}));
  EXPECT_EQ(TrimLeadingContinuation("abc"), "abc");
  EXPECT_EQ(TrimLeadingContinuation(""), "");
}

}  // namespace
}  // namespace vantrel
