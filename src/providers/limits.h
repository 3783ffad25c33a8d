// Limits of the terminal providers, each with the reason for its value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vantrel {

// A new shell starts at the classic terminal size until the phone sends its
// own; shells and full-screen programs read it at start-up.
inline constexpr uint16_t kInitialPtyRows = 24;
inline constexpr uint16_t kInitialPtyCols = 80;

// Close hangs up the shell and gives it this long to exit on its own (save
// history, stop its jobs) before it and its foreground job are killed. Short,
// because closing every terminal at shutdown waits this long per stubborn
// shell.
inline constexpr std::chrono::milliseconds kHangupGrace{500};

// Close hangs up what is left of the shell's session twice, this far apart:
// a job caught between fork and exec handles the first hangup with the
// shell's own handler and loses it; by the second it runs its program.
inline constexpr std::chrono::milliseconds kSessionHangupRepeat{100};

// Once the shell has exited, Read still hands out output that was already on
// its way through the terminal, up to this many bytes, then fails. The bound
// keeps a background job that inherited the terminal and keeps writing from
// holding a dead shell's session open; it is above what the kernel buffers
// for one pseudo-terminal, so nothing the shell wrote is cut off.
inline constexpr size_t kExitDrainBytes = 256 * 1024;

// Descriptors closed in a new shell when the kernel cannot mark them all
// close-on-exec in one call; the soft descriptor limit, capped at this.
inline constexpr int kMaxInheritedFdScan = 1 << 20;

}  // namespace vantrel
