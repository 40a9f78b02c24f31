// FP8 prompt products: activation rows quantized to E4M3 with one scale per row (optionally after
// an RMS norm), multiplied by one to three E4M3 weight matrices ("segments") in one launch.
// Failures log one line and end the process.
#pragma once

#include <cuda.h>
#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "prefill/prompt_bytes.h"

namespace trevik::prefill::fp8 {

// Activation block: T x K codes, then T float row scales at roundup(T x K, 16); its size,
// `quantized_bytes`, is the planners' (prefill/prompt_bytes.h).

struct Segment {
  const uint8_t* weights = nullptr;
  int64_t rows = 0;
  const float* weight_scale = nullptr;
  void* output = nullptr;  // float (mode 0) or bf16 (modes 2, 3)
  int64_t ld = 0;
};

// Output modes: 0 stores f32 rows, 2 stores bf16 rows, 3 adds into bf16 rows.
void gemm(const Segment* segments, int count, int64_t K, const uint8_t* act, int64_t T, int mode, cudaStream_t stream);
void gemm_one(const uint8_t* weights, int64_t rows, int64_t K, const float* weight_scale, const uint8_t* act, int64_t T,
              void* output, int64_t ld, int mode, cudaStream_t stream);

// Encodes one of the products' rank-2 tensor maps (uint8 operands or bf16 output rows; `stride`
// in bytes); false when the driver's encoder is missing or refuses it.
bool tensor_map(CUtensorMap* map, const void* base, CUtensorMapDataType type, int64_t inner, int64_t outer,
                int64_t stride, uint32_t box_inner, uint32_t box_outer);

// The first 256-row weight block of each segment (count + 1 entries, the last the total).
void first_blocks(const Segment* segments, int count, int32_t* first);

void quantize(const float* source, int64_t T, int64_t K, int64_t ld, uint8_t* destination, cudaStream_t stream);
void quantize_norm(const __nv_bfloat16* source, const float* weight, float eps, int64_t T, int64_t K,
                   uint8_t* destination, __nv_bfloat16* normalised, cudaStream_t stream);
void quantize_norm(const float* source, const float* weight, float eps, int64_t T, int64_t K, uint8_t* destination,
                   float* normalised, cudaStream_t stream);

}  // namespace trevik::prefill::fp8
