// The output projection of a deepseek41 attention: 64 heads of 512 (32,768 values a token) to the
// hidden width through a grouped low rank. Group g (heads 8g .. 8g + 7, 4096 values) goes through
// its own 1024 rows of attn_output_a (8 x 1024 rows of 4096 in all) to values 1024 g .. of an
// 8192-value row, which attn_output_b takes to 5120.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/mmvq/native_mmvq.h"

namespace trevik::models::deepseek41 {

struct AttnOutWeights {
  const void* wo_a = nullptr;
  uint32_t wo_a_type = 0;
  const void* wo_b = nullptr;
  uint32_t wo_b_type = 0;
};

// out (n x 5120) from attn (n x 32,768) for 1..64 tokens ("attn_out: n_tokens"); q8 and tmp are
// scratch of attn_out_q8_bytes(n) bytes and attn_out_tmp_floats(n) floats. A wo_a type the
// grouped kernel does not take runs as 8 native GEMVs a token, with the same output layout.
void attn_out(const float* attn, const AttnOutWeights& w, int n, kernels::Q81Block* q8, float* tmp, float* out,
              cudaStream_t stream);
int64_t attn_out_q8_bytes(int n);
int64_t attn_out_tmp_floats(int n);

// The grouped first projection for 1..8 tokens of q8_1 rows of 32,768 values (36,864 bytes a
// token) into y (8192 floats a token): Q8_0 (8), Q5_K (13) or Q6_K (14) weights. False, with
// nothing launched, for any other type; "wo_a_grouped: tokens" for n outside 1..8.
bool wo_a_grouped(uint32_t type, const void* w, const kernels::Q81Block* x_q8, float* y, int n,
                  cudaStream_t stream);

}  // namespace trevik::models::deepseek41
