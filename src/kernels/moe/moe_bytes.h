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

namespace trevik::kernels {

// Bytes of one expert's NVFP4 weights at hidden width h and expert width w (36 bytes per 64
// weights): the down matrix and the gate and up matrices.
inline int64_t moe_expert_bytes(int64_t h, int64_t w) {
  return (w / 64 * h + 2 * w * (h / 64)) * 36;
}
// The slot stride of one expert: its blob and a 16-byte header, rounded up to 144 bytes.
inline int64_t moe_expert_stride(int64_t h, int64_t w) {
  return (moe_expert_bytes(h, w) + 159) / 144 * 144;
}

}  // namespace trevik::kernels
