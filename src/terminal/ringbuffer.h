// Scrollback of one terminal: the newest shell output, at most max bytes,
// kept so that a phone that reconnects can be shown the screen again.
// Thread use: one writer (the terminal's read task) and any number of
// concurrent readers (replays); every operation is safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

class RingBuffer {
 public:
  explicit RingBuffer(size_t max);

  // Write appends p, dropping the oldest bytes (and any continuation bytes
  // that a drop leaves at the front); it always accepts all of p.
  size_t Write(std::string_view p);
  // ReadAll copies the whole content; the buffer is unchanged.
  std::string ReadAll() const;
  // Read moves up to out.size() bytes from the front into out; 0 when empty.
  size_t Read(std::span<char> out);
  void Clear();
  // ReadString is the content with every invalid UTF-8 byte removed.
  std::string ReadString() const;

  size_t Size() const;
  size_t Max() const { return max_; }

 private:
  // The content is the circular range of size_ bytes starting at head_.
  void CopyOut(size_t from, size_t n, char* dst) const;
  char At(size_t i) const { return buf_[(head_ + i) % max_]; }
  void DropFront(size_t n);

  mutable std::shared_mutex mu_;
  std::vector<char> buf_;
  const size_t max_;
  size_t head_ = 0;
  size_t size_ = 0;
};

std::shared_ptr<RingBuffer> NewRingBuffer(size_t max);

}  // namespace vantrel
