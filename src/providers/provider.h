// The backend of one remote terminal: a shell started in a pseudo-terminal
// (or, on Windows, a pseudo-console), offered as a byte stream with resize,
// process id and close. Terminal sessions hold a Provider and never a
// concrete backend, so another platform only adds an implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"

namespace vantrel {

// Text of the error that Read, Write and Resize return before Start.
inline constexpr std::string_view kPtyNotInitialized = "pty not initialized";

// Threads: Start once, before the provider is shared. Afterwards Read (one
// reader task), Write and Resize (control messages), Pid and Close may run on
// any threads at the same time; Close from two threads closes once.
class Provider {
 public:
  virtual ~Provider() = default;

  // Ends the shell and releases the terminal. Does nothing (and succeeds)
  // when never started or already closed; a call made while another is
  // still closing returns when that one has finished. A Read or Write
  // blocked in another thread returns an error.
  virtual Status Close() = 0;

  // The shell's process id; 0 before Start. Still the old id after Close.
  virtual int Pid() const = 0;

  // Blocks until the shell writes output and copies up to buf.size() bytes
  // of it. Fails once the output has ended: the shell exited or the
  // provider was closed.
  virtual Result<size_t> Read(std::span<char> buf) = 0;

  // Rows first, then columns.
  virtual Status Resize(uint16_t rows, uint16_t cols) = 0;

  // Starts the user's default shell. A provider is started at most once; a
  // shell that ended is replaced by a new provider.
  virtual Status Start() = 0;

  // Writes keyboard input unchanged; returns the count written, which is
  // all of data unless an error is returned.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

}  // namespace vantrel
