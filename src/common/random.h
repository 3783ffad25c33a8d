// Cryptographically secure random numbers from the operating system.
#pragma once

#include <cstdint>

namespace vantrel {

// UniformRandom returns a number in [0, bound) with no modulo bias; bound > 0.
uint32_t UniformRandom(uint32_t bound);

}  // namespace vantrel
