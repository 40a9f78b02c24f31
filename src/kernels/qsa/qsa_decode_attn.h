// The general decode attention over selected positions, for every KV storage format: per row,
// softmax attention of each query head (head width 256, scale 1/16) over the K/V rows of the
// row's first `budget` listed positions, skipping positions whose block is not resident. Chunks of
// 64 positions give partial results (maximum, weight sum, weighted V sum) that a merge combines.
// Rotated pools (q4_0, nvfp4, k8v4's V, k8v5) need a rotated query and give a rotated output.
//
// Kernels exist for 12 query heads per KV head (native geometry 0) and 8 (geometry 1 and 2).
// Refusals and launch errors are logged under the tag "trevik" and end the process with status 1.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/qsa/qsa_records.h"

namespace trevik::kernels {

// Floats per row of the partials buffer for position lists of sel_cap entries.
int64_t qsa_attn_partials_size(int64_t sel_cap, const QsaShapes& shapes);

// q [rows][n_head][256], positions [rows][sel_cap], out [rows][n_head][256].
void qsa_decode_attn_batch(const float* q, const QsaAttnPools* pools, const int32_t* positions,
                           const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* partials,
                           float* out, int64_t rows, cudaStream_t stream);

// The same for rows of several slots whose caches hold k8v5 planes.
void qsa_decode_attn_seg_k8v5(const float* q, const QsaSegTable* table, const int32_t* positions,
                              const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* partials,
                              float* out, int64_t rows, cudaStream_t stream);

// Whether qsa_dec_attn serves a layer: head width 256, the geometry's heads per KV head, a usable
// pool format and a block table.
bool qsa_dec_attn_supported(const QsaAttnPools* pools, const QsaShapes* shapes);

// The decode and verify attention of one slot's pools (formats 0, 1, 5, 6): 64-position chunks,
// the long path for one row of the int8 format with sel_cap >= 8192, the verify path for the int8
// format on the 8-heads geometry. With gate and gated given, also the gated output (times the
// sigmoid of gate[row][head][256 + d]), and with gated_q8 its q8_1 blocks (36 bytes per 32
// values). The stream waits on `event` (when given) between the chunk kernel and the merge.
void qsa_dec_attn(const float* q, const QsaAttnPools* pools, const int32_t* positions, const QsaStep* steps,
                  int64_t sel_cap, const QsaShapes* shapes, float* partials, float* out, int64_t rows,
                  cudaStream_t stream, const float* gate, float* gated, void* gated_q8, cudaEvent_t event);

// Rows of several slots; eight_bit: the slots hold int8 pools, else fp16.
void qsa_dec_attn_seg(const float* q, const QsaSegTable* table, bool eight_bit, const int32_t* positions,
                      const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* partials,
                      float* out, int64_t rows, cudaStream_t stream, const float* gate, float* gated,
                      void* gated_q8);

}  // namespace trevik::kernels
