// The warp step shared by the tensor-core product kernels: a warp multiplies units of 16 weight
// rows with up to 8 q8_1 activation columns and accumulates its 16 x 8 float partial. Lane
// (g = lane / 4, t = lane % 4) holds rows g and g + 8, columns 2t and 2t + 1 (acc[0..1] row g,
// acc[2..3] row g + 8).
#pragma once

#include <cuda_fp16.h>

#include <type_traits>

#include "kernels/native/tc_units.h"
#include "trevik/kernels/mma.h"

namespace trevik::kernels::native {

// The activation fragment of one unit: column g's codes at 4t.. and 16 + 4t.., and the scales of
// columns 2t and 2t + 1 (columns at or past ncols read as zero codes with scale 0).
struct ActUnit {
  uint32_t b[2];
  float d[2];
};

__device__ __forceinline__ ActUnit tc_act(const Q8_1* X, int blocks_per_col, int unit, int ncols, int lane) {
  const int g = lane >> 2, t = lane & 3;
  ActUnit a;
  if (g < ncols) {
    const Q8_1* blk = X + static_cast<long long>(g) * blocks_per_col + unit;
    a.b[0] = *reinterpret_cast<const uint32_t*>(blk->qs + 4 * t);
    a.b[1] = *reinterpret_cast<const uint32_t*>(blk->qs + 16 + 4 * t);
  } else {
    a.b[0] = a.b[1] = 0;
  }
  for (int i = 0; i < 2; ++i) {
    const int c = 2 * t + i;
    a.d[i] = c < ncols
                 ? __half2float(__ushort_as_half(X[static_cast<long long>(c) * blocks_per_col + unit].d))
                 : 0.f;
  }
  return a;
}

// Unit u of rows r0 (row g) and r1 (row g + 8) against one activation unit.
template <int T>
__device__ __forceinline__ void tc_step(const uint8_t* r0, const uint8_t* r1, int u, const ActUnit& x,
                                        float (&acc)[4], int lane, const uint32_t* grid) {
  const int t = lane & 3;
  unsigned a[4];
  UnitScale s[2];
  tc_unit<T>(r0, u, t, a[0], a[2], s[0], grid);
  tc_unit<T>(r1, u, t, a[1], a[3], s[1], grid);
  const int zero[4] = {0, 0, 0, 0};
  int dot[4];
  if constexpr (tc_k16(T)) {
    int d0[4], d1[4];
    const unsigned a0[2] = {a[0], a[1]}, a1[2] = {a[2], a[3]};
    const unsigned b0[1] = {x.b[0]}, b1[1] = {x.b[1]};
    mma_m16n8k16_s8s8_s32(d0, a0, b0, zero);
    mma_m16n8k16_s8s8_s32(d1, a1, b1, zero);
    for (int i = 0; i < 4; ++i) dot[i] = s[i >> 1].s0 * d0[i] + s[i >> 1].s1 * d1[i];
  } else {
    int d0[4];
    const unsigned b[2] = {x.b[0], x.b[1]};
    mma_m16n8k32_s8s8_s32(d0, a, b, zero);
    for (int i = 0; i < 4; ++i) dot[i] = s[i >> 1].s0 * d0[i];
  }
  if constexpr (tc_has_min(T)) {
    const unsigned ones[4] = {0x01010101u, 0x01010101u, 0x01010101u, 0x01010101u};
    const unsigned b[2] = {x.b[0], x.b[1]};
    int sum[4];
    mma_m16n8k32_s8s8_s32(sum, ones, b, zero);
    for (int i = 0; i < 4; ++i)
      acc[i] =
          fmaf(x.d[i & 1],
               s[i >> 1].a * static_cast<float>(dot[i]) - s[i >> 1].b * static_cast<float>(sum[i]), acc[i]);
  } else {
    for (int i = 0; i < 4; ++i) acc[i] = fmaf(x.d[i & 1], s[i >> 1].a * static_cast<float>(dot[i]), acc[i]);
  }
}

// Units [u0, u0 + n) of two rows, the activation unit index running from xu0.
template <int T>
__device__ __forceinline__ void tc_units(const uint8_t* r0, const uint8_t* r1, int u0, int n, const Q8_1* X,
                                         int blocks_per_col, int xu0, int ncols, float (&acc)[4], int lane,
                                         const uint32_t* grid) {
  for (int i = 0; i < n; ++i) {
    const ActUnit x = tc_act(X, blocks_per_col, xu0 + i, ncols, lane);
    tc_step<T>(r0, r1, u0 + i, x, acc, lane, grid);
  }
}

// Units [u0, u0 + 4) of two rows for a type known only at run time: Q8_0, Q4_K, Q5_K, Q6_K,
// IQ3_S, int8 rows and, with Wide, Q3_K and Q2_0; any other type decodes as IQ4_XS.
template <bool Wide>
__device__ __forceinline__ void tc_units_rt(int type, const uint8_t* r0, const uint8_t* r1, int u0,
                                            const Q8_1* X, int bpc, int ncols, float (&acc)[4], int lane,
                                            const uint32_t* grid) {
  switch (type) {
    case kTypeQ8_0:
      tc_units<kTypeQ8_0>(r0, r1, u0, 4, X, bpc, u0, ncols, acc, lane, grid);
      break;
    case kTypeQ4_K:
      tc_units<kTypeQ4_K>(r0, r1, u0, 4, X, bpc, u0, ncols, acc, lane, grid);
      break;
    case kTypeQ5_K:
      tc_units<kTypeQ5_K>(r0, r1, u0, 4, X, bpc, u0, ncols, acc, lane, grid);
      break;
    case kTypeQ6_K:
      tc_units<kTypeQ6_K>(r0, r1, u0, 4, X, bpc, u0, ncols, acc, lane, grid);
      break;
    case kTypeIQ3_S:
      tc_units<kTypeIQ3_S>(r0, r1, u0, 4, X, bpc, u0, ncols, acc, lane, grid);
      break;
    case kTypeInt8Rows:
      tc_units<kTypeInt8Rows>(r0, r1, u0, 4, X, bpc, u0, ncols, acc, lane, grid);
      break;
    default:
      if constexpr (Wide) {
        if (type == kTypeQ3_K) {
          tc_units<kTypeQ3_K>(r0, r1, u0, 4, X, bpc, u0, ncols, acc, lane, grid);
          break;
        }
        if (type == kTypeQ2_0) {
          tc_units<kTypeQ2_0>(r0, r1, u0, 4, X, bpc, u0, ncols, acc, lane, grid);
          break;
        }
      }
      tc_units<kTypeIQ4_XS>(r0, r1, u0, 4, X, bpc, u0, ncols, acc, lane, grid);
      break;
  }
}

// Stores a warp's partial (16 x 8 floats, row-major) at `part`.
__device__ __forceinline__ void tc_store_partial(float* part, const float (&acc)[4], int lane) {
  const int g = lane >> 2, t = lane & 3;
  part[g * 8 + 2 * t] = acc[0];
  part[g * 8 + 2 * t + 1] = acc[1];
  part[(g + 8) * 8 + 2 * t] = acc[2];
  part[(g + 8) * 8 + 2 * t + 1] = acc[3];
}

// Output e (row e / 8, column e % 8) of eight warp partials that split the row length as two
// halves (warps 0-3 and 4-7) of four 128-value slices: ((p0 + p4) + (p1 + p5)) + ((p2 + p6) + (p3 + p7)).
__device__ __forceinline__ float tc_sum8(const float* parts, int e) {
  return ((parts[e] + parts[512 + e]) + (parts[128 + e] + parts[640 + e])) +
         ((parts[256 + e] + parts[768 + e]) + (parts[384 + e] + parts[896 + e]));
}

// Calls f(std::integral_constant<int, T>{}) for a tensor-core weight type (int8 rows for any
// other value).
template <class F>
void tc_dispatch(int type, F&& f) {
  switch (type) {
    case kTypeQ8_0:
      f(std::integral_constant<int, kTypeQ8_0>{});
      break;
    case kTypeQ3_K:
      f(std::integral_constant<int, kTypeQ3_K>{});
      break;
    case kTypeQ4_K:
      f(std::integral_constant<int, kTypeQ4_K>{});
      break;
    case kTypeQ5_K:
      f(std::integral_constant<int, kTypeQ5_K>{});
      break;
    case kTypeQ6_K:
      f(std::integral_constant<int, kTypeQ6_K>{});
      break;
    case kTypeIQ3_S:
      f(std::integral_constant<int, kTypeIQ3_S>{});
      break;
    case kTypeIQ4_XS:
      f(std::integral_constant<int, kTypeIQ4_XS>{});
      break;
    case kTypeQ2_0:
      f(std::integral_constant<int, kTypeQ2_0>{});
      break;
    default:
      f(std::integral_constant<int, kTypeInt8Rows>{});
      break;
  }
}

}  // namespace trevik::kernels::native
