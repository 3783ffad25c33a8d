// Scrollback as a circular array reserved once: writing costs in proportion
// to the bytes written, never to the content kept.
#include "terminal/ringbuffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/strings.h"
#include "terminal/utf8split.h"

namespace vantrel {

// buf_ is allocated once at max bytes. With a max of 0, Write reports every byte written but keeps
// nothing.
RingBuffer::RingBuffer(size_t max) : buf_(max), max_(max) {}

std::shared_ptr<RingBuffer> NewRingBuffer(size_t max) {
  return std::make_shared<RingBuffer>(max);
}

// Copies in at most two pieces, split where the range wraps: with max_ 8, head_ 6, from 0 and n 4,
// bytes 6–7 and then 0–1 are copied. from + n must not exceed size_.
void RingBuffer::CopyOut(size_t from, size_t n, char* dst) const {
  size_t start = (head_ + from) % max_;
  size_t first = std::min(n, max_ - start);
  std::memcpy(dst, buf_.data() + start, first);
  std::memcpy(dst + first, buf_.data(), n - first);
}

// Resetting head_ when the buffer is empty lets the next write start at index 0 without wrapping.
void RingBuffer::DropFront(size_t n) {
  head_ = (head_ + n) % max_;
  size_ -= n;
  if (size_ == 0) head_ = 0;
}

size_t RingBuffer::Write(std::string_view p) {
  if (max_ == 0) return p.size();
  std::unique_lock lock(mu_);
  std::string_view data = p;
  if (data.size() > max_) data = TrimLeadingContinuation(data.substr(data.size() - max_));
  // Room is made before copying. With max_ 10, size_ 8 and 5 new bytes, the 3 oldest bytes are
  // dropped.
  if (size_ + data.size() > max_) {
    DropFront(size_ + data.size() - max_);
    // Drop continuation bytes that the cut left at the front (at most three,
    // and only when a start byte follows among the first four).
    size_t look = std::min<size_t>(4, size_);
    for (size_t i = 0; i < look; ++i) {
      if (!IsContinuationByte(static_cast<unsigned char>(At(i)))) {
        DropFront(i);
        break;
      }
    }
  }
  // tail is the first free index. The copy wraps to index 0 when the data runs past the end of
  // buf_.
  size_t tail = (head_ + size_) % max_;
  size_t first = std::min(data.size(), max_ - tail);
  std::memcpy(buf_.data() + tail, data.data(), first);
  std::memcpy(buf_.data(), data.data() + first, data.size() - first);
  size_ += data.size();
  return p.size();
}

std::string RingBuffer::ReadAll() const {
  std::shared_lock lock(mu_);
  std::string out(size_, '\0');
  if (size_) CopyOut(0, size_, out.data());
  return out;
}

size_t RingBuffer::Read(std::span<char> out) {
  std::unique_lock lock(mu_);
  size_t n = std::min(out.size(), size_);
  if (n) {
    CopyOut(0, n, out.data());
    DropFront(n);
  }
  return n;
}

void RingBuffer::Clear() {
  std::unique_lock lock(mu_);
  head_ = 0;
  size_ = 0;
}

size_t RingBuffer::Size() const {
  std::shared_lock lock(mu_);
  return size_;
}

// Keeps only what Utf8RuneLength accepts as a whole character. Where it returns 0, one byte is
// skipped and the scan goes on from the next byte.
std::string RingBuffer::ReadString() const {
  std::string all = ReadAll();
  std::string out;
  out.reserve(all.size());
  std::string_view rest = all;
  while (!rest.empty()) {
    size_t n = Utf8RuneLength(rest);
    if (n) out.append(rest.substr(0, n));
    rest.remove_prefix(n ? n : 1);
  }
  return out;
}

}  // namespace vantrel
