// Appends of new K and V rows into a QSA layer's KV pools, per pool format: one decode step (its
// position read on the device, so a captured window graph replays the launch unchanged) or a
// batch of consecutive prompt rows. Each append writes the VRAM copy through the block table
// (skipped for a block with a negative entry) and the same bytes into the pinned host copies at
// the logical row.
//
// Rotated formats (q4_0, nvfp4, k8v5): the K and V rows, and the query heads before the
// attention, go through fwht256 first; the attention output goes through it once more, which
// restores it. k8v4 rotates only V. fp16 and int8 are never rotated.
//
// Every failure logs under the tag "trevik" and ends the process with status 1.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/qsa/qsa_records.h"

namespace trevik::kernels {

// out = H * in / 16 per row of 256 floats (H the Walsh-Hadamard matrix in natural order); in and
// out may be the same. Nothing for rows <= 0.
void fwht256(const float* in, float* out, int64_t rows, cudaStream_t stream);

// Sources: one step [n_head_kv][head_dim] floats; a batch [rows][n_head_kv][head_dim], row t at
// position pos0 + t. pos_ptr: the step's position in device memory.

// q4_0 (fp4 false) or nvfp4 (fp4 true), head_dim 256. The host copy is written when host->k4 is
// set.
void kv_append_q4(void* k4, void* v4, const int32_t* block_table, const int32_t* pos_ptr, const float* k_src,
                  const float* v_src, const QsaShapes& shapes, cudaStream_t stream, const KvHostPools* host,
                  bool fp4);
void kv_append_q4_batch(void* k4, void* v4, const int32_t* block_table, int64_t pos0, int64_t rows,
                        const float* k_src, const float* v_src, const QsaShapes& shapes, cudaStream_t stream,
                        const KvHostPools* host_a, const KvHostPools* host_b, bool fp4);

// k8v5: K as Q8_0 blocks, V as Q5_1 blocks; host planes written when their K pointer is set.
void kv_append_k8v5(void* k8v5_k, void* k8v5_v, const int32_t* block_table, const int32_t* pos_ptr,
                    const float* k_src, const float* v_src, const QsaShapes& shapes, cudaStream_t stream,
                    void* host_k, void* host_v);
void kv_append_k8v5_batch(void* k8v5_k, void* k8v5_v, const int32_t* block_table, int64_t pos0, int64_t rows,
                          const float* k_src, const float* v_src, const QsaShapes& shapes,
                          cudaStream_t stream, void* host_a_k, void* host_a_v, void* host_b_k,
                          void* host_b_v);

// int8: codes and one half scale per 64 values; the host copy is written when host->k8 is set.
void kv_append_q8(void* k8, void* v8, void* k8_scale, void* v8_scale, const int32_t* block_table,
                  const int32_t* pos_ptr, const float* k_src, const float* v_src, const QsaShapes& shapes,
                  cudaStream_t stream, const KvHostPools* host);

// fp16; a null stream waits for the whole device. The host copy is written when host->k16 is set.
void kv_append(void* k16, void* v16, const int32_t* block_table, const int32_t* pos_ptr, const float* k_src,
               const float* v_src, const QsaShapes& shapes, cudaStream_t stream, const KvHostPools* host);

}  // namespace trevik::kernels
