// The window GEMM's kernel builds: the tile kernels (BF16, Q8, NVFP4 and the NVFP4 SwiGLU pair at
// token tiles 1, 2, 4 and 8) and the K-sliced F8 kernels, with their split-K hand-off and
// epilogues, gathered in the instance tables that window_gemm.cu plans and launches with.
#pragma once

#include "kernels/wgemm/window_gemm.h"

namespace trevik::kernels::wgemm {

// Tokens of one window.
inline constexpr int kWindow = 64;

// The instances by token tile index (tiles 1, 2, 4, 8); f8 by slices (2, 4, 8).
struct Tables {
  WgemmInstance bf16[4], q8[4], nvfp4[4], pair[4], f8[3][4];
};

// The tables, built once.
const Tables& tables();

}  // namespace trevik::kernels::wgemm
