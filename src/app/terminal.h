// One remote terminal of the App: a shell (Provider) with its scrollback and
// a read task that pumps the shell's output into the scrollback and to the
// phone. A terminal outlives its data channel and every peer connection; it
// ends only when closed. Any thread may use it; mu guards the mutable fields.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "providers/provider.h"
#include "terminal/ringbuffer.h"

namespace vantrel {

struct Terminal {
  Terminal(std::string id_, std::shared_ptr<Provider> p, std::shared_ptr<RingBuffer> rb)
      : id(std::move(id_)), ringBuffer(std::move(rb)), provider(std::move(p)) {}

  const std::string id;
  const std::shared_ptr<RingBuffer> ringBuffer;

  std::mutex mu;
  std::shared_ptr<Provider> provider;  // replaced when the shell restarts
  uint16_t lastCols = 0;               // last accepted resize; 0 until one
  uint16_t lastRows = 0;
  bool closing = false;  // set once, by a close; never cleared

  std::shared_ptr<Provider> currentProvider() {
    std::lock_guard lock(mu);
    return provider;
  }
};

namespace terminals {

// Scrollback kept per terminal.
constexpr size_t kScrollbackBytes = 2 * 1024 * 1024;
// One read from the shell.
constexpr size_t kReadBufferBytes = 4096;
// Pause before a shell that ended by itself is started again, so a shell
// that dies at once cannot spin the agent.
constexpr std::chrono::seconds kRestartDelay{1};
constexpr std::string_view kRestartNotice = "\r\n[Vantrel] Shell terminated. Restarting...\r\n";

}  // namespace terminals

}  // namespace vantrel
