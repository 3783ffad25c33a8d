// Headless mode: no window; the pairing box goes to the console and the agent
// runs until it receives SIGINT or SIGTERM.
#pragma once

#include <string>

namespace vantrel {

// Runs the agent headless and returns the process exit status.
int runHeadless(const std::string& allowPorts);

}  // namespace vantrel
