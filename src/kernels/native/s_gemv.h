// Single-column products over weights in the plane-separated S-form: low-bit codes in one plane,
// one float32 scale per group of values in a second and, optionally, one float32 offset per group
// in a third. Weight value = scale x q + offset, q = code + bias (or the IQ4_NL value of the code's
// low 4 bits with `value_table`). The caller quantizes x to Q8_0 (34-byte blocks of 32) or Q8_K
// (292-byte blocks of 256) beforehand. Bad shapes end the process; empty ones return.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels::native {

struct SFormInfo {
  int32_t code_bits = 8;  // 2, 4 or 8
  int32_t bias = 0;       // added to every code
  int32_t group_elems = 32;
  int32_t value_table = 0;  // 1: codes index the IQ4_NL table
  bool has_offset = false;
  int32_t act_contract = 0;  // 1: Q8_K activations, otherwise Q8_0
};

// The S2 form: 2-bit codes, group 64, bias -1, no offsets, against Q8_0 activations; `threads`
// (a power of two) threads per row. A null stream waits for the device afterwards.
void s2_gemv_q8(const void* x, const uint8_t* codes, const float* scales, float* y, int64_t n_in,
                int64_t n_out, int threads, cudaStream_t stream);
void s_gemv_q8_0_split(const void* x, const uint8_t* codes, const float* scales, const float* offsets,
                       float* y, int64_t n_in, int64_t n_out, const SFormInfo* info, cudaStream_t stream);
void s_gemv_q8k_split(const void* x, const uint8_t* codes, const float* scales, const float* offsets,
                      float* y, int64_t n_in, int64_t n_out, const SFormInfo* info, cudaStream_t stream);
// The Q8_K width check of s_gemv_q8k_split (logs and returns false on a bad shape).
bool s_gemv_check_q8k(const SFormInfo* info, int64_t n_in, const char* name);

}  // namespace trevik::kernels::native
