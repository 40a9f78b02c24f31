// The FP8 hyper-connection read's kernel builds: the small path (1 to 4 tokens, by mode and
// inject) and the encoded path (5 to 512 tokens) with the up kernel, and the launch order.
// hc_fp8_mix.cu keeps the registry and the scratch and checks the read.
#pragma once

#include <cuda_runtime.h>

#include <cstdlib>

#include "kernels/hyper/hc_fused_args.h"
#include "models/qwen4exp/kernels/hc_fp8_mix.h"
#include "platform/log.h"

// Runs a CUDA call of the read; a failure is logged with the call and its place and ends the process.
#define HC_FP8_CHECK(call)                                                                                 \
  do {                                                                                                     \
    const cudaError_t hc_fp8_e = (call);                                                                   \
    if (hc_fp8_e != cudaSuccess) {                                                                         \
      ::trevik::platform::log_error("trevik", "%s failed at %s:%d: %s", #call, __FILE__, __LINE__,         \
                                    cudaGetErrorString(hc_fp8_e));                                         \
      std::abort();                                                                                        \
    }                                                                                                      \
  } while (0)

namespace trevik::models::qwen4exp {

// The read's width, its most tokens, and the most tokens of its small path.
inline constexpr int kHcFp8Width = 2048, kHcFp8MostTokens = 512, kHcFp8SmallMost = 4;
// Whether a read of `tokens` through `path` takes the small path (its low-rank vectors kept in
// the scratch half).
inline constexpr bool hc_fp8_small_path(HcFp8Path path, int tokens) {
  return path == HcFp8Path::small || (path == HcFp8Path::by_count && tokens <= kHcFp8SmallMost);
}
// Where a scratch half keeps n's BF16 codes (tokens x 8192) and, on the small path, the low-rank
// vectors (tokens x 256 floats).
inline constexpr uint64_t kHcFp8NormalizedAt = 12748800, kHcFp8LowRankAt = 4360192;

namespace mix_build {

// Queues the read of `a` (checked; the small path only for 1 to 4 tokens) with its down and up
// matrices in the scratch half `half` (kHcFp8HalfBytes), through `path`; a failed call ends the
// process.
void read(const kernels::HcFusedArgs& a, const HcFp8Matrix& down, const HcFp8Matrix& up, char* half,
          cudaStream_t stream, HcFp8Path path = HcFp8Path::by_count);

}  // namespace mix_build

}  // namespace trevik::models::qwen4exp
