// The agent's command line: three flags and the -allow-ports list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/flags.h"

namespace vantrel {

struct CommandLine {
  bool headless = false;
  std::string allowPorts;
  bool unlink = false;
};

struct ParsedCommandLine {
  FlagSet::Outcome outcome = FlagSet::Outcome::kOk;
  std::string error;  // for kError
  std::string usage;
  CommandLine flags;
};

ParsedCommandLine ParseCommandLine(const std::string& program,
                                   const std::vector<std::string>& args);

// parsePortsCSV keeps, in order, every comma-separated piece that is a
// decimal integer in 1..65535 (surrounding white space allowed); others are
// skipped. Duplicates stay.
std::vector<int64_t> parsePortsCSV(std::string_view text);

}  // namespace vantrel
