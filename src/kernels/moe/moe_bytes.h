// The layout sizes of the decode MoE kernels' native expert blobs.
#pragma once

#include <cstdint>

namespace trevik::kernels {

// Bytes of one routed expert's native blob (64-value blocks of 36 bytes), rounded up to 144:
// the stride between consecutive experts of a layer. a: model width, b: expert FFN width.
inline uint64_t moe_q8_bytes_aligned(uint64_t a, uint64_t b) {
  const uint64_t bytes = ((b / 64) * a + 2 * b * (a / 64)) * 36;
  return (bytes + 143) / 144 * 144;
}

}  // namespace trevik::kernels
