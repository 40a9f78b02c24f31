// Inside the HCA attention: the per-kernel shared-memory check and the tensor-core launchers.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::models::ernie55 {

// One answer per device ordinal 0..31: 0 unknown, 1 usable, 255 not usable.
struct SmemReadyCache {
  uint8_t entry[32] = {};
};

// Whether `kernel` may have `bytes` of dynamic shared memory on the current device: compute
// capability 8 or more and the limit raised; cached for ordinals below 32.
bool kernel_smem_ready(SmemReadyCache& cache, const void* kernel, int bytes);

inline constexpr int kHcaMmaSmem = 77568;
inline constexpr int kHcaSplitMmaSmem = 77696;

// The prompt tensor-core kernel (32 heads a block), when the device admits its shared memory;
// false (nothing launched) otherwise.
bool hca_mma512_launch(const float* q, const void* blocks, const void* ring_cache, const float* chunk,
                       const float* sinks, const int32_t* pos, int rows, int n_head, int window, int ring, int ratio,
                       bool fp8, float* out, cudaStream_t stream);
// The split form's tensor-core kernel: false when the device does not admit it, when the answer
// is unknown while the stream is being captured (nothing is then cached), or when the device
// cannot be read.
bool hca_split_mma512_launch(const float* q, const void* blocks, const void* ring_cache, const float* chunk,
                             const float* sinks, const int32_t* pos, int rows, int n_head, int window, int ring,
                             int ratio, bool fp8, int S, float* partials, cudaStream_t stream);

// The answer cache of the split tensor-core instance (tests read and clear it).
SmemReadyCache& hca_split_mma_cache(bool fp8);

// Combines S partial records {m, l, acc[512]} per head and row into out (rows x n_head x 512).
__global__ void attn_split_combine_kernel(const float* partials, int n_head, int S, float* out);

}  // namespace trevik::models::ernie55
