#pragma once

// Int8 activation blocks and the Q2_0 multi-row kernels.

#include <cstdint>

namespace trevik::kernels::cpu {

// One activation row of at most 2560 values in blocks of 32: value 32k + i
// stands for d[k] x q[32k + i].
struct Int8ActivationBlocks {
  static constexpr int max_values = 2560;
  static constexpr int max_blocks = max_values / 32;
  std::int8_t q[max_values];
  float d[max_blocks];
  std::int32_t sum[max_blocks];
  float sum_d[max_blocks];
  std::int32_t nb;
};

// Quantize src[0, 32 x (n / 32)) into dst (rounding half away from zero,
// codes -127..127). Both builds give identical results.
void quantize_int8_blocks_avx512(const float* src, int n, Int8ActivationBlocks* dst);
void quantize_int8_blocks_avx2(const float* src, int n, Int8ActivationBlocks* dst);
// The AVX-512 build when the processor has it, else the AVX2 build.
void quantize_activation_blocks(const float* src, int n, Int8ActivationBlocks* dst);

// outs[j][i] = Q2_0 row i . activation j for rows [start, end). nb is the
// count of Q2_0 blocks per row (at most 40).
void q2_0_rows_dot(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
                   int n_act, float* const* outs, int start, int end);
void q2_0_rows_avx2(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
                    int n_act, float* const* outs, int start, int end);
void q2_0_rows_avx512(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
                      int n_act, float* const* outs, int start, int end);

}  // namespace trevik::kernels::cpu
