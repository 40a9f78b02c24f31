#pragma once

// Multi-activation row-kernel frame for the legacy and K-quant weight types
// (Q5_0, Q5_1, Q8_0, Q2_K to Q6_K). Needs the AVX2 level; the caller checks.

#include <cstdint>

#include "kernels/cpu/block_format.h"
#include "kernels/cpu/cpu_features.h"

namespace trevik::kernels::cpu {

// outs[j][i] = weight row i . activation j for rows [start, end) and every
// activation; activations go in groups of at most 8. Types outside the frame
// write nothing.
void quant_rows(ggml_type type, const void* weights, std::uint64_t row_stride, int n, const void* const* acts,
                int n_act, float* const* outs, int start, int end);

// Rows [0, count) of two matrices of one type and row stride, walked side by
// side: outs0[j][i] = row i of weights0 . activation j, outs1[j][i] likewise
// of weights1. The bits are those of quant_rows on each matrix; for one or
// two activations the two matrices' rows are read in step, so that two
// streams from far-apart places are in flight.
void quant_rows_two(ggml_type type, const void* weights0, const void* weights1, std::uint64_t row_stride, int n,
                    const void* const* acts, int n_act, float* const* outs0, float* const* outs1, int count);

// The single-row product whose kernel quant_rows runs for one activation
// (the AVX2 type-traits entry), or null for a type outside the frame: where
// a caller's row product is this function, quant_rows over a row range gives
// the same bits.
VecDotFn quant_single_row(ggml_type type);

// The frame's AVX-512 build (the same row kernels, with the VNNI byte
// products of Q5_0, Q5_1 and Q8_0): the bits of quant_rows and quant_rows_two
// and, for one activation, of the AVX-512 type-traits entry. Needs the
// AVX-512 level; the caller checks.
namespace avx512 {
void quant_rows(ggml_type type, const void* weights, std::uint64_t row_stride, int n, const void* const* acts,
                int n_act, float* const* outs, int start, int end);
void quant_rows_two(ggml_type type, const void* weights0, const void* weights1, std::uint64_t row_stride, int n,
                    const void* const* acts, int n_act, float* const* outs0, float* const* outs1, int count);
// One activation, the last of a call of more (a group of its own): as the
// AVX2 build walks it, which for Q4_K differs from a call of one activation
// alone in the bits of NaNs.
void quant_rows_lone(ggml_type type, const void* weights, std::uint64_t row_stride, int n, const void* act,
                     float* out, int start, int end);
void quant_rows_two_lone(ggml_type type, const void* weights0, const void* weights1, std::uint64_t row_stride, int n,
                         const void* act, float* out0, float* out1, int count);
}  // namespace avx512

}  // namespace trevik::kernels::cpu
