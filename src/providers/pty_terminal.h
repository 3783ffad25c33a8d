// NativeShellProvider: the provider every terminal uses, the user's default
// shell in the platform's terminal (a pseudo-terminal here).
#pragma once

#include <memory>

#include "providers/base_pty.h"

namespace vantrel {

// Threads: as Provider.
class NativeShellProvider : public BasePTYProvider {
 public:
  NativeShellProvider() = default;

  // Starts defaultShell().
  Status Start() override;
};

// An unstarted provider.
std::shared_ptr<NativeShellProvider> NewNativeShellProvider();

}  // namespace vantrel
