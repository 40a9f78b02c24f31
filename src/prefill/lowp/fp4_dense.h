// Dense FP4 products: prompt rows quantized to E2M1 codes with E4M3 scales per 16 values and a
// float row scale, multiplied by weights in the NVFP4 planes form (codes, swizzled E4M3 scales,
// one float matrix scale). Failures log one line and end the process.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "prefill/prompt_bytes.h"
namespace trevik::prefill::fp4_dense {

// Activation block: T rows of K/2 code bytes, then the scale plane in 4096-byte units, one per
// (256-row group, 256-column block), units in row-group-major order, inside a unit row r % 256
// takes 16 bytes, one per 16 columns. Its size, `quantized_bytes`, is the planners' (prefill/prompt_bytes.h).
__host__ __device__ inline int64_t scale_offset(int64_t t, int64_t g, int64_t K) {
  return ((t / 256) * (K / 256) + g / 16) * 4096 + (t % 256) * 16 + g % 16;
}

void product(const uint8_t* weight, const float* matrix_scale, int64_t N, int64_t K, const uint8_t* act,
             const float* row_scales, int64_t T, float* out, int64_t ld, bool add, cudaStream_t stream);
void product_bf16(const uint8_t* weight, const float* matrix_scale, int64_t N, int64_t K, const uint8_t* act,
                  const float* row_scales, int64_t T, __nv_bfloat16* out, int64_t ld, cudaStream_t stream);
void product_add_bf16(const uint8_t* weight, const float* matrix_scale, int64_t N, int64_t K, const uint8_t* act,
                      const float* row_scales, int64_t T, __nv_bfloat16* out, int64_t ld, cudaStream_t stream);
// out = SiLU(gate) x up; with `row_max` set, entry t gets the largest |value| of output row t.
void swiglu(const uint8_t* gate, const uint8_t* up, const float* gate_scale, const float* up_scale, int64_t N,
            int64_t K, const uint8_t* act, const float* row_scales, int64_t T, __nv_bfloat16* out, int64_t ld,
            cudaStream_t stream, float* row_max = nullptr);

void quantize(const float* source, int64_t rows, int64_t K, int64_t ld, uint8_t* destination, float* row_scales,
              cudaStream_t stream);
void quantize_amax(const __nv_bfloat16* source, const float* row_max, int64_t rows, int64_t K, int64_t ld,
                   uint8_t* destination, float* row_scales, cudaStream_t stream);
void rms_norm_quantize(const __nv_bfloat16* source, const float* weight, float eps, int64_t rows, int64_t K,
                       uint8_t* destination, float* row_scales, __nv_bfloat16* normalised, cudaStream_t stream);
void rms_norm_quantize(const float* source, const float* weight, float eps, int64_t rows, int64_t K,
                       uint8_t* destination, float* row_scales, float* normalised, cudaStream_t stream);

}  // namespace trevik::prefill::fp4_dense
