// The ernie55 DSpark drafter's own kernels: the context store into a session's key/value ring,
// the block attention over the ring's window and the block rows, the hidden part of the
// confidence, the Markov multimax argmax (with the bias given, or computed from the Q8_0 Markov
// matrix in the same pass) and the hyper-connection stream mean that makes the feature rows.
//
// Rings hold `slots` positions of D fp16 values; position p lives in slot p mod slots. Every
// launcher enqueues on `stream` and returns nothing; launch errors surface at the caller's next
// checked CUDA call.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "models/ernie55/kernels/rope.h"

namespace trevik::models::ernie55 {

// Rows of kv (rows x D floats) at positions first .. first + rows - 1: RMS norm with norm_w,
// rotation of the last 64 values, stored as fp16 in the ring.
void dspark_kv_ctx_store(const float* kv, const float* norm_w, int64_t first, int rows, int D, int slots, float eps,
                         const RopeTable& rope, void* ring, cudaStream_t stream);

// Block row i, head h of q (L x H x D) attends to the ring's positions
// [max(ctx_end - window, lo, 0), ctx_end) and to all L rows of kv (L x D floats), with a sink per
// head; out is L x H x D. Throws std::runtime_error "ernie55 dspark_swa_block_attn: head_dim"
// unless D is a multiple of 64.
void dspark_swa_block_attn(const float* q, const void* ring, const float* kv, const float* sinks, int64_t ctx_end,
                           int64_t lo, int L, int H, int D, int window, int slots, float* out, cudaStream_t stream);

// out[r] = the dot product of w (width floats) with row r of h.
void dspark_conf_h(const float* w, const float* h, int rows, int width, float* out, cudaStream_t stream);

// token[0] = argmax over v of multimax(base[v] + bias[v]) (ties to the smaller id, NaN never wins);
// part_v / part_i hold 256 partial winners.
void dspark_markov_multimax_argmax(const float* base, const float* bias, const float* ranges, const float* ts,
                                   int n_vocab, float* part_v, int32_t* part_i, int32_t* token, cudaStream_t stream);

// The same with bias[v] = row v of the Q8_0 matrix markov_w2 (n_vocab x rank) times me (rank
// floats). Throws std::invalid_argument "ernie55 dspark_markov_q8_multimax_argmax: rank" unless
// rank is a positive multiple of 32.
void dspark_markov_q8_multimax_argmax(const float* base, const void* markov_w2, const float* me, const float* ranges,
                                      const float* ts, int n_vocab, int rank, float* part_v, int32_t* part_i,
                                      int32_t* token, cudaStream_t stream);

// out[r x out_stride + c] = the mean of the four streams of row r (in: rows x 4 x width).
void mhc_stream_mean(const float* in, int rows, int width, float* out, int out_stride, cudaStream_t stream);

// The dynamic shared memory of the fused Markov pass for `rank`.
size_t dspark_markov_q8_smem(int rank);

}  // namespace trevik::models::ernie55
