// NativeShellProvider: chooses the shell and hands it to the pseudo-terminal
// layer, which does the rest.
#include "providers/pty_terminal.h"

namespace vantrel {

Status NativeShellProvider::Start() {
  return startCmd(defaultShell());
}

std::shared_ptr<NativeShellProvider> NewNativeShellProvider() {
  return std::make_shared<NativeShellProvider>();
}

}  // namespace vantrel
