// The user's home folder: HOME, else the password database entry.
#pragma once

#include <string>

#include "common/error.h"

namespace vantrel {

Result<std::string> HomeDir();

}  // namespace vantrel
