// Routed experts in the S2 form (2-bit codes, one half scale per 64 weights): the grouped path over
// a contiguous VRAM array and the hit path over VRAM cache slots. The geometry (2048 x 512 or
// 2560 x 640) follows the native geometry index. Failures end the process.
#pragma once

#include <cstdint>

#include "platform/gpu/device_handles.h"

namespace trevik::kernels {

namespace s2_2048 {
inline constexpr int kE = 2048, kF = 512, kSlices = 32;
}
namespace s2_flash {
inline constexpr int kE = 2560, kF = 640, kSlices = 40;
}

// Bytes of one S2 blob: 3 E F 18 / 64.
inline constexpr int64_t s2_blob_bytes(int64_t E, int64_t F) { return 3 * E * F * 18 / 64; }

int64_t moe_grouped_s2_scratch_bytes(int64_t entries, int64_t E, int64_t F);

void moe_group_resident(const int32_t* ids, int32_t n, int32_t picks, const uint8_t* base, int64_t stride,
                        uint64_t* group_weights, int32_t* group_start, int32_t* counts, int32_t* entry_of_pos,
                        int32_t* token_of_pos, cudaStream_t stream);
// Groups hold at most one entry per token; positions are computed in chunks of 8.
void moe_grouped_s2(const uint64_t* group_weights, const int32_t* group_start, const int32_t* counts,
                    const int32_t* entry_of_pos, const int32_t* token_of_pos, int32_t max_groups, int32_t n,
                    const uint8_t* x_q8, const float* x_scales, void* scratch, float* out, cudaStream_t stream);
void moe_hit_grouped_s2(const uint8_t* weights, const int32_t* hit_slot, const int32_t* hit_pos, int32_t n,
                        int64_t stride, const uint8_t* x_q8, void* scratch, float* out, cudaStream_t stream,
                        const float* x_scales);
void moe_hit_add(float* out, const float* hit_rows, const int32_t* hit_pos, const int32_t* hit_count, int32_t max_hits,
                 int32_t width, cudaStream_t stream);

}  // namespace trevik::kernels
