// The prompt attention of a QSA layer: for every prompt row and query head, softmax(q.k / 16) v
// over exactly the row's first `budget` selected positions, reading K and V straight from the
// pools. A selected position whose block has no VRAM copy is masked (it takes no part in the
// softmax). The query is scaled into the range of half precision and carried as hi + lo halves
// against the exact K codes; the softmax weights are carried the same way against the exact V
// codes. Scores are in base-2 units (scale 0.0625 * log2 e).
//
// Launchers return false (nothing launched, no message) when they cannot serve the layer; a launch
// error is logged under the tag "trevik" and ends the process with status 1.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/qsa/qsa_records.h"

namespace trevik::kernels {

// Float output [rows][n_head][256]; every pool format.
bool qsa_prompt_attn_batch(const float* q, const QsaAttnPools* pools, const int32_t* positions,
                           const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* out,
                           int64_t rows, cudaStream_t stream);

// fp16 and int8 pools only: out16 = half(attention x sigmoid(gate[row][head][256 + d])).
bool qsa_prompt_attn_batch_warp(const float* q, const QsaAttnPools* pools, const int32_t* positions,
                                const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes,
                                const float* gate, __half* out16, int64_t rows, cudaStream_t stream);

}  // namespace trevik::kernels
