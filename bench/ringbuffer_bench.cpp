// Scrollback write cost: 4 KiB writes into a full 2 MiB ring buffer, against
// memcpy of the same bytes into a 2 MiB array measured in the same run.
// Prints MiB/s for both and their ratio (higher is better; 1.0 = memcpy speed).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "terminal/ringbuffer.h"

using Clock = std::chrono::steady_clock;

int main() {
  constexpr size_t kMax = 2 * 1024 * 1024;
  constexpr size_t kChunk = 4096;
  constexpr size_t kTotal = size_t{4} * 1024 * 1024 * 1024;  // 4 GiB per measurement
  std::string chunk(kChunk, 'x');
  for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>('a' + i % 26);

  auto measure = [&](auto&& writeOne) {
    double best = 0;
    for (int round = 0; round < 3; ++round) {
      auto t0 = Clock::now();
      for (size_t done = 0; done < kTotal / 8; done += kChunk) writeOne();
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      best = std::max(best, (kTotal / 8) / s / (1024.0 * 1024.0));
    }
    return best;
  };

  vantrel::RingBuffer rb(kMax);
  for (size_t i = 0; i < kMax / kChunk + 1; ++i) rb.Write(chunk);  // start full
  double ring = measure([&] { rb.Write(chunk); });

  std::vector<char> flat(kMax);
  size_t pos = 0;
  double copy = measure([&] {
    std::memcpy(flat.data() + pos, chunk.data(), kChunk);
    pos = (pos + kChunk) % kMax;
    asm volatile("" : : "r"(flat.data()) : "memory");
  });

  std::printf("ringbuffer: 4 KiB writes into a full 2 MiB buffer: %.0f MiB/s\n", ring);
  std::printf("reference:  memcpy of 4 KiB into a 2 MiB array:   %.0f MiB/s\n", copy);
  std::printf("ratio ringbuffer/memcpy: %.2f (target >= 0.5)\n", ring / copy);
  return 0;
}
