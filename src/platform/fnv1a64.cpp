/*
 * Xors each byte in before multiplying; the product wraps modulo 2^64, and zero length returns the
 * state unchanged.
 */
#include "platform/fnv1a64.h"

namespace trevik::platform {

uint64_t fnv1a64(const void* bytes, size_t length, uint64_t state) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < length; ++i) {
    state ^= p[i];
    state *= kFnv1a64Prime;
  }
  return state;
}

}  // namespace trevik::platform
