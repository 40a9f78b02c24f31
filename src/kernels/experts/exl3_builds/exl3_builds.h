// The EXL3 experts' kernel builds: the tile decoder, the expander and the row products for every
// bitrate (2 .. 16 half bits), and the per-entry kernels (input, middle and output rotations, the
// row copy). exl3_kernels.cu checks the calls, keeps the per-card state and launches them.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/experts/exl3_kernels.h"

namespace trevik::kernels::exl3_build {

// The row products' only parameter.
struct RowsArgs {
  const uint64_t* expert_blobs;
  const int32_t* group_starts;
  const int32_t* group_count;
  ActRef act;
  float* out;
  uint64_t base_offset;
  uint64_t matrix_stride;
  int64_t entries;
  int32_t matrices;
  int32_t k;
  int32_t n;
};

using RowsKernel = void (*)(RowsArgs);
using DequantKernel = void (*)(DqArgs);
using DecodeKernel = void (*)(const uint8_t*, int, __half*);

// The build of half-bit rate t (null when there is none); rows in warps of w = 5 or 8.
RowsKernel rows(int t, int w);
DequantKernel dequant(int t);
DecodeKernel decode(int t);

// The per-entry kernels.
struct EntryKernels {
  void (*in)(const uint64_t*, const int32_t*, const int32_t*, const int32_t*, const float*, ActRef, uint64_t,
             int32_t, int32_t, int32_t);
  void (*mid)(const uint64_t*, const int32_t*, const int32_t*, const float*, ActRef, uint64_t, int32_t, int32_t,
              int32_t);
  void (*out)(const uint64_t*, const int32_t*, const int32_t*, const int32_t*, const float*, float*, uint64_t,
              int32_t, int32_t);
  void (*copy)(const float*, float*, int64_t);
};
const EntryKernels& entry_kernels();

}  // namespace trevik::kernels::exl3_build
