// Which shell a new terminal runs, where it starts, and the executable
// search. Implemented per platform (shell_posix.cpp on Linux and macOS).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// An executable and the arguments after argv[0].
struct ShellCommand {
  std::string path;
  std::vector<std::string> args;
};

// Threads: any. Reads the environment and the user database.
//
// defaultShell is the user's shell, started as an interactive shell without
// login: $SHELL when it names an executable, else the login shell of the
// user database when it is executable and is not a "no login" placeholder,
// else /bin/sh. No arguments: a shell on a terminal is interactive anyway.
ShellCommand defaultShell();

// UserHomeDir is $HOME when set and not empty, else the user database's home
// folder, else empty text.
std::string UserHomeDir();

// LookPath finds an executable: a name with a slash is taken as it is, a
// bare name is searched along $PATH. nullopt when none is executable.
std::optional<std::string> LookPath(std::string_view name);

}  // namespace vantrel
