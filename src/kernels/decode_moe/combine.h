// The expert combine: per token, the weighted sum of its experts' output rows plus the shared
// row. The decode-window form takes each entry's row from the device, peer or CPU rows by the
// entry's kind in the layer's plan, and either relies on a preceding wait or waits itself.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/decode_moe/dec_moe.h"

namespace trevik::kernels {

// The bit pattern a peer row holds until its values have arrived.
inline constexpr uint32_t kDmPeerSentinel = 0x7FA5A5A5u;

// One token: out = sum_k rows[k] x weights[k] (+ addend). Throws std::invalid_argument for bad
// arguments, std::runtime_error when the launch fails.
void native_moe_combine(const float* rows, const float* weights, const float* addend, float* out, int64_t width,
                        int64_t n, cudaStream_t stream);
// The same for `tokens` tokens.
void native_moe_combine_multi(const float* rows, const float* weights, const float* addend, float* out,
                              int64_t width, int64_t n, int32_t tokens, cudaStream_t stream);

// The decode-window combine (see the header comment). Same exceptions.
void dec_moe_combine(const float* device_rows, const float* peer_rows, const float* cpu_rows, const DmPlan* plan,
                     const float* weights, const float* shared_row, float* out, int64_t width, int64_t n,
                     int32_t tokens, const uint32_t* peer_word, const uint32_t* cpu_word, uint32_t seq,
                     cudaStream_t stream, bool pdl, const uint32_t* peer_done_word, const uint32_t* cpu_done_word,
                     uint32_t* gate_word, const float* shared_gate);

namespace moe {
__global__ void combine(const float* rows, const float* weights, const float* addend, float* out, int64_t width,
                        int64_t n);
}  // namespace moe
__global__ void dm_combine_kernel(const float* device_rows, const float* peer_rows, const float* cpu_rows,
                                  const DmPlan* plan, const float* weights, const float* shared_row,
                                  const float* shared_gate, float* out, int64_t width, int64_t n,
                                  const uint32_t* peer_word, const uint32_t* cpu_word, uint32_t seq);
template <int N, bool WaitPrior, bool PollPeers, bool GateCpu>
__global__ void dm_combine4_kernel(const float* device_rows, float* peer_rows, const float* cpu_rows,
                                   const DmPlan* plan, const float* weights, const float* shared_row,
                                   const float* shared_gate, float* out, int64_t width, int64_t n, uint32_t seq,
                                   const uint32_t* peer_done_word, const uint32_t* cpu_done_word,
                                   uint32_t* gate_word);

}  // namespace trevik::kernels
