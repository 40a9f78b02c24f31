// The one rotation formula of the ernie55 rotary kernels.
#pragma once

#include <cuda_runtime.h>

#include "models/ernie55/kernels/rope.h"

namespace trevik::models::ernie55 {
namespace {

// Pair i of (x0, x1) at position p: forward (c, s) or inverse (c, -s), both scaled by mscale.
__device__ __forceinline__ void rotate_pair(float& x0, float& x1, const RopeTable& t, int i, int p, bool inverse) {
  const float angle = t.theta[i] * static_cast<float>(p);
  const float c = cosf(angle) * t.mscale, s = sinf(angle) * t.mscale;
  const float a = x0, b = x1;
  // Separate roundings (no contraction), the same in every flavour.
  if (!inverse) {
    x0 = __fsub_rn(__fmul_rn(a, c), __fmul_rn(b, s));
    x1 = __fadd_rn(__fmul_rn(b, c), __fmul_rn(a, s));
  } else {
    x0 = __fadd_rn(__fmul_rn(a, c), __fmul_rn(b, s));
    x1 = __fsub_rn(__fmul_rn(b, c), __fmul_rn(a, s));
  }
}

}  // namespace
}  // namespace trevik::models::ernie55
