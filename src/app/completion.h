// Path completion for the phone's completion key: the last word of the
// command line typed so far is completed as a file or folder name, looked up
// in the shell's current folder, and the whole new line is sent back. These
// are the pure pieces; the App finds the terminal, runs them in a background
// task and sends the reply. Spaces inside names are written as backslash-
// space, as in the shell. The line comes from the phone: it is only ever
// used to list a folder and match names, never run or passed to a shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace vantrel {

// Limits of the lsof fallback of processCwd: lsof walks the process table
// and can stall on a hung network mount, and a completion is only worth
// having while the user waits at the keyboard.
inline constexpr std::chrono::milliseconds kLsofTimeout{2000};
// Its answer for one process's folder is one short record; more is not it.
inline constexpr size_t kLsofMaxOutput = 64 * 1024;

// Threads: every function below may run on any thread, several at once.
//
// A completion request, in the App's background task:
//   auto line = completeLine(text, completionBaseDir(provider->Pid()));
//   if (line) manager->SendControlToTerminal(id, completeReply(*line));

// The new command line for `line`, its relative names looked up in baseDir
// (empty: the agent's working folder); nullopt when there is nothing to
// reply (the folder cannot be listed or nothing matches).
std::optional<std::string> completeLine(std::string_view line, const std::string& baseDir);

// The folder completion works in for the shell with this process id: the
// shell's current folder, else the agent's working folder, else empty.
std::string completionBaseDir(int pid);

// The reply sent on the terminal's channel: {"type":"complete","value":line}.
Json completeReply(const std::string& newLine);

// The current folder of a process, or empty text when it cannot be found:
// /proc/<pid>/cwd, else what lsof reports.
std::string processCwd(int pid);

// The folder in lsof's field output (-Fn): the first line starting with 'n',
// without that letter; empty when there is none.
std::string parseLsofCwd(std::string_view output);

// (head, token): the line split after its last space that is not escaped
// (one preceded by an even number of backslashes). No such space: ("", line).
std::pair<std::string, std::string> splitLastToken(std::string_view line);

// Every backslash-space pair becomes a space.
std::string unescapeToken(std::string_view text);

// Every space becomes a backslash-space pair.
std::string escapeToken(std::string_view text);

// The longest text every name starts with, byte by byte, case-sensitive.
std::string longestCommonPrefix(const std::vector<std::string>& names);

}  // namespace vantrel
