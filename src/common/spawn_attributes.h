// Attributes for posix_spawn that start a child with every signal at its
// default disposition and none blocked, whatever the parent had ignored or
// masked (a test runner, a service manager): otherwise the child inherits
// them and may, say, never stop on SIGTERM.
#pragma once

#include <spawn.h>

namespace vantrel {

// Initialises attr; the caller destroys it with posix_spawnattr_destroy.
void InitDefaultSignalSpawnAttributes(posix_spawnattr_t* attr);

}  // namespace vantrel
