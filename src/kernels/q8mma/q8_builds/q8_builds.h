// The q8 MMA GEMM's kernel builds: the tensor-core schedules and the K-sliced kernels, gathered in
// the instance table that q8_mma.cu chooses from and launches with.
#pragma once

#include "kernels/q8mma/q8_mma.h"

namespace trevik::kernels::q8mma {

// The instances, by their place in the table.
enum Id {
  S32x64,
  S32x80,
  S32x96,
  S32x128,
  S64x64,
  S64x96,
  S64x128,
  S128x64,
  S128x80,
  S64x64k128,
  L8_8_2f,
  L8_8_2t,
  L8_8_5f,
  L8_8_5t,
  L16_8_2,
  L16_8_4,
  L24_8_2,
  L24_8_3,
  L32_8_2,
  L40_8_2,
  L48_8_2,
  L8_16_1f,
  L8_16_1t,
  L16_16_1,
  L32_4_2,
  L40_4_2,
  L40_4_3,
  L48_4_2,
  L48_4_3,
  kInstances
};

struct Table {
  Q8Instance at[kInstances];
};

// The table, built once.
Table& table();

}  // namespace trevik::kernels::q8mma
