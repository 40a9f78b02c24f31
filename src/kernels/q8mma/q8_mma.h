// The q8 MMA GEMM: BF16 activation rows of a window times up to ten Q8-plane matrices sharing
// K, one float row per token and matrix; the kernel instance is chosen per call from a profile
// (the product's place in the layer) and the token count.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/wgemm/window_gemm.h"

namespace trevik::kernels::q8mma {

using bf16 = wgemm::bf16;

struct Q8Seg {
  const int8_t* values = nullptr;  // rows x K int8
  const __half* scales = nullptr;  // rows x K / 32 FP16 (values + rows x K)
  int32_t rows = 0;
  float* out = nullptr;  // token t column n at out[t * ld + n]
  int64_t ld = 0;
};

constexpr int kMaxSegs = 10;

// The kernels' segment table.
struct Segs {
  Q8Seg seg[kMaxSegs];
  int32_t block_base[kMaxSegs];
  int32_t count;
};

struct Q8MmaCall {
  const Q8Seg* segs;
  int32_t count;
  int32_t k;
  int32_t tokens;
  const bf16* act;
  cudaStream_t stream;
};

// One compiled kernel with its launch figures.
struct Q8Instance {
  void (*kernel)(const bf16*, Segs, int, int) = nullptr;
  const char* name = "";  // the template arguments, e.g. "Schedule<32, 64, 64, 32, 16, 2, 3>"
  int32_t threads = 0;
  int32_t smem = 0;
  int32_t rows = 0;    // weight rows per block
  int32_t tokens = 0;  // tokens per block
  bool sliced = false;
};

// Whether the q8 MMA GEMM should run a product of this profile, K and token count.
bool q8_mma_preferred(int profile, int64_t k, int tokens);

// The instance q8_mma launches for this call; null for a profile outside 0..3.
const Q8Instance* q8_mma_instance(const Q8MmaCall& call, int profile);

// Enqueues the product. count must lie in 1..10 and K be a multiple of 256: otherwise one
// error line and exit code 1. A profile outside 0..3 launches nothing.
void q8_mma(int profile, const Q8Seg* segs, int count, int k, const bf16* act, int tokens,
            cudaStream_t stream);

}  // namespace trevik::kernels::q8mma
