#pragma once

// The instruction-set builds of the IQ row kernels. Only iq_dispatch.cpp and
// the tests call these directly, after checking the processor's level.

#include <cstdint>

namespace trevik::kernels::cpu {

#define TREVIK_IQ_BUILD_DECLS                                                                               \
  void iq_job_rows(int variant, std::uint32_t type, const void* weights, std::uint64_t row_stride, int n,   \
                   const void* const* acts, int n_tokens, float* const* outputs, int row_start,             \
                   int row_end);                                                                            \
  void iq_block_rows(int variant, std::uint32_t type, const void* weights, std::uint64_t row_stride, int n, \
                     const void* const* acts, int n_tokens, float* const* outputs, int row_start,           \
                     int row_end);                                                                          \
  void iq_gu_rows(int variant, std::uint32_t type, const void* weights, std::uint64_t row_stride,           \
                  std::uint64_t up_offset, int n, const void* const* acts, int n_tokens,                    \
                  float* const* outputs, int row_start, int row_end);                                       \
  void iq4nl_down_rows(const void* weights, std::uint64_t row_stride, int n, const void* const* acts,       \
                       int n_tokens, float* const* outputs, int first_row, int end_row);                    \
  void iq1_driver(int type, const void* weights, std::uint64_t row_stride, int n, const void* const* acts,  \
                  int n_tokens, float* const* outputs, int row_start, int row_end);

namespace avx2 {
TREVIK_IQ_BUILD_DECLS
void quantize_row_q8_K(const float* x, void* y, std::int64_t n);
}  // namespace avx2

namespace avxvnni {
TREVIK_IQ_BUILD_DECLS
}  // namespace avxvnni

namespace avx512 {
void quantize_q8_K(const float* x, void* y, std::int64_t n);
// kind: 0 plain rows, 1 second plain-row form (passes of 4).
void iq_rows(int kind, int type, const void* weights, std::uint64_t row_stride, int n_in,
             const void* const* act, int n_tokens, float* const* outputs, int row_begin, int row_end);
// swiglu: scaled and limited epilogue with the plain tiles; otherwise the
// gate/up rows with the second tiles and the plain SiLU product.
void iq_gu_rows(bool swiglu, int type, const void* weights, std::uint64_t row_stride, std::uint64_t up_offset,
                int n_in, float gate_scale, float up_scale, bool use_scales, float limit,
                const void* const* act, int n_tokens, float* const* outputs, int row_begin, int row_end);
}  // namespace avx512

#undef TREVIK_IQ_BUILD_DECLS

}  // namespace trevik::kernels::cpu
