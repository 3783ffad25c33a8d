// Uniform draws by rejection sampling over OpenSSL's CSPRNG.
#include "common/random.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <limits>

namespace vantrel {

uint32_t UniformRandom(uint32_t bound) {
  // Values at or above the largest multiple of bound would favour small
  // results; draw again in that (rare) case.
  const uint32_t limit = std::numeric_limits<uint32_t>::max() -
                         (std::numeric_limits<uint32_t>::max() % bound + 1) % bound;
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
    if (v <= limit) return v % bound;
  }
}

}  // namespace vantrel
