// FP8 E4M3 token rows (one float scale per row) times FP8 E4M3 weight rows (one float scale per
// row) into a dense token-major FP32 output, both operands fed to shared memory through TMA
// tensor maps, on one of three tile schedules chosen from the token count and the row count.
#pragma once

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels::fp8_tma {

struct Fp8A8Operands {
  const uint8_t* act = nullptr;
  const float* act_scale = nullptr;
  const uint8_t* weight = nullptr;
  const float* weight_scale = nullptr;
  int32_t rows = 0;
  int32_t k = 0;
  int32_t tokens = 0;
};

struct Fp8TmaDescriptors {
  CUtensorMap act;
  CUtensorMap weight;
};

// The map of a row-major matrix of rows x cols bytes moved in boxes of box_rows x box_cols
// (128-byte swizzle for 128-byte boxes, 64-byte otherwise). Aborts when it cannot be encoded.
CUtensorMap fp8_tma_descriptor(const void* base, int rows, int cols, int box_rows, int box_cols);

// out[t x rows + r] = act_scale[t] x weight_scale[r] x sum_j e4m3(act[t][j]) x e4m3(weight[r][j]).
void fp8_gemm(const Fp8A8Operands& ops, float* out, cudaStream_t stream);

// What the last fp8_gemm on this thread launched (tests): 0 small, 1 medium, 2 large; whole-tile
// variant of the last launch; number of launches.
struct Fp8LaunchInfo {
  int schedule = -1;
  bool whole_tiles = false;
  int launches = 0;
};
Fp8LaunchInfo fp8_last_launch();

}  // namespace trevik::kernels::fp8_tma
