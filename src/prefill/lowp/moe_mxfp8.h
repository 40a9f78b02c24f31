// MXFP8 prompt experts: 128-row block plans, MXFP8 activation quantizers (E4M3 codes with a
// power-of-two scale per 32 values) and one grouped product per matrix. Failures log one line
// and end the process.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::prefill::mxfp8 {

// Activation block: R x k codes, then at roundup(R x k, 16) the scale bytes, row r's group g at
// r x k/32 + g.
inline int64_t quantized_bytes(int64_t rows, int64_t k) { return rows * (k / 32) + (rows * k + 15) / 16 * 16; }

struct GemmDesc {
  const uint8_t* expert_base = nullptr;
  int64_t expert_stride = 0;
  const uint8_t* const* expert_table = nullptr;
  int64_t matrix_offset = 0;
  int64_t n = 0;
  int64_t k = 0;
  int32_t experts = 0;
  const uint8_t* a = nullptr;
  int64_t a_rows = 0;
  const int32_t* row_offsets = nullptr;
  const int32_t* blk_off = nullptr;
  int64_t blocks = 0;
  const int32_t* token_rows = nullptr;
  const int32_t* dst_rows = nullptr;
  float* out = nullptr;
  __half* out_f16 = nullptr;
  int64_t ldo = 0;
  uint8_t gate = 0;
  uint8_t gelu = 0;
  float act_params[2] = {0.0f, 0.0f};
};

void plan_blocks(const int32_t* row_offsets, int experts, int32_t* blk_off, cudaStream_t stream);
void quantize_tokens(const float* source, int64_t rows, int64_t k, int64_t ld, uint8_t* destination,
                     cudaStream_t stream);
void quantize_f16(const __half* source, int64_t rows, int64_t k, int64_t ld, uint8_t* destination,
                  cudaStream_t stream);
void run(const GemmDesc& d, cudaStream_t stream);

// The quantizer's launch: threads a block and blocks a row for k columns.
struct QuantShape {
  int threads, blocks_per_row;
};
inline QuantShape quant_shape(int64_t k) {
  const int W = static_cast<int>(k / 128);
  return W <= 32 ? QuantShape{32 * W, 1} : QuantShape{256, (W + 7) / 8};
}

}  // namespace trevik::prefill::mxfp8
