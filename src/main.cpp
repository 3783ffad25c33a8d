// Entry point: reads the flags and runs the agent in one of its modes.
// Exit status: 0 on a normal end, 1 when a mode cannot start, 2 for a
// malformed command line.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/headless.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseCommandLine(argc > 0 ? argv[0] : "vantrel", args);
  switch (parsed.outcome) {
    case FlagSet::Outcome::kHelp:
      std::fputs(parsed.usage.c_str(), stderr);
      return 0;
    case FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), parsed.usage.c_str());
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }
  if (parsed.flags.unlink) {
    std::fputs("vantrel: the unlink mode is not available in this build\n", stderr);
    return 1;
  }
  if (parsed.flags.headless) return runHeadless(parsed.flags.allowPorts);
  std::fputs("vantrel: the window mode is not available in this build; run with -headless\n",
             stderr);
  return 1;
}
