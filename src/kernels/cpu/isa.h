#pragma once

// Entry points of the instruction-set builds. Each build lives in its own
// translation unit and namespace; only the dispatch code and the tests call
// these directly, after checking the processor's level.

#include <cstdint>

#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/int8_blocks.h"

namespace trevik::kernels::cpu {

namespace avx2 {
const CpuTypeTraits* type_traits_table();
void quant_rows(ggml_type type, const void* weights, std::uint64_t row_stride, int n, const void* const* acts,
                int n_act, float* const* outs, int start, int end);
void quant_rows_two(ggml_type type, const void* weights0, const void* weights1, std::uint64_t row_stride, int n,
                    const void* const* acts, int n_act, float* const* outs0, float* const* outs1, int count);
void quantize_int8_blocks(const float* src, int n, Int8ActivationBlocks* dst);
void q2_0_groups(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
                 int n_act, float* const* outs, int start, int end);
void mxfp8_prepare_activation(int n, const void* src, float* dst);
void mxfp8_rows(int n, const void* weights, std::uint64_t row_stride, const float* const* acts, int n_act,
                float* const* outs, int start, int end);
void mxfp8_rows_two(int n, const void* weights0, const void* weights1, std::uint64_t row_stride,
                    const float* const* acts, int n_act, float* const* outs0, float* const* outs1, int count);
}  // namespace avx2

namespace avxvnni {
void q2_0_groups(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
                 int n_act, float* const* outs, int start, int end);
}  // namespace avxvnni

namespace avx512 {
const CpuTypeTraits* type_traits_table();
void quantize_int8_blocks(const float* src, int n, Int8ActivationBlocks* dst);
void q2_0_rows(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
               int n_act, float* const* outs, int start, int end);
void mxfp8_prepare_activation(int n, const void* src, float* dst);
void mxfp8_rows(int n, const void* weights, std::uint64_t row_stride, const float* const* acts, int n_act,
                float* const* outs, int start, int end);
}  // namespace avx512

// The one scalar Q2_0 x Q8_0 dot product, shared by both type-traits tables.
void q2_0_vec_dot_scalar(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                         std::size_t by, int nrc);

}  // namespace trevik::kernels::cpu
