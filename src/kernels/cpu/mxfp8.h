#pragma once

// MXFP8 row kernels: weights of MXFP8 blocks against prepared Q8_0 activations.

#include <cstdint>

namespace trevik::kernels::cpu {

// Floats of one prepared 128-value group.
inline constexpr int mxfp8_prepared_group_floats = 144;

// Expands the first n / 128 groups of a Q8_0 row into the prepared float
// layout of this processor's build; dst holds (n / 128) x 144 floats.
void mxfp8_prepare_activation(int n, const void* src, float* dst);

// outs[j][i] = row i . activation j for rows [start, end), 1 to 8 activations
// prepared by mxfp8_prepare_activation with the same n.
void mxfp8_rows(int n, const void* weights, std::uint64_t row_stride, const float* const* acts, int n_act,
                float* const* outs, int start, int end);

// Rows [0, count) of two matrices of one row size: outs0[j][i] = row i of
// weights0 . activation j, outs1[j][i] likewise of weights1, with the bits
// of mxfp8_rows on each matrix. For one or two activations the two
// matrices' rows are read in step, two streams from far-apart places.
void mxfp8_rows_two(int n, const void* weights0, const void* weights1, std::uint64_t row_stride,
                    const float* const* acts, int n_act, float* const* outs0, float* const* outs1, int count);

}  // namespace trevik::kernels::cpu
