// The weight block formats of the tensor-core dense products, decoded one 32-value unit at a
// time into int8 fragments of the m16n8k32 (or two m16n8k16) integer products.
//
// A unit is 32 consecutive values of a row. Lane t (= lane % 4) of a warp holds, for each of its
// two rows, the values 4t..4t+3 (`lo`) and 16+4t..16+4t+3 (`hi`) of the unit, four signed bytes
// per register with the lower value in the lower byte: exactly the A fragment of the products.
// The unit's float contribution for one activation column with scale d_x, integer dot `dot`
// (for 16-value types, s0 x dot(first half) + s1 x dot(second half); otherwise s0 x dot) and
// activation code sum `sum` is d_x x (a x float(dot) - b x float(sum)).
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/cpu/iq_tables.h"
#include "platform/device_caches.h"
#include "trevik/kernels/ptx_target.h"

namespace trevik::kernels::native {

// GGUF's q8_1 activation block: fp16 scale, fp16 sum (never read here), 32 int8 codes.
struct Q8_1 {
  uint16_t d;
  uint16_t s;
  int8_t qs[32];
};
static_assert(sizeof(Q8_1) == 36, "q8_1 block");

constexpr int kTypeQ8_0 = 8;
constexpr int kTypeQ3_K = 11;
constexpr int kTypeQ4_K = 12;
constexpr int kTypeQ5_K = 13;
constexpr int kTypeQ6_K = 14;
constexpr int kTypeIQ3_S = 21;
constexpr int kTypeIQ4_XS = 23;
constexpr int kTypeQ2_0 = 42;
constexpr int kTypeInt8Rows = 1001;

// Bytes per 256 values of a row (0 for a type the products do not take).
__host__ __device__ constexpr int tc_bytes_per_256(int type) {
  switch (type) {
    case kTypeQ8_0:
      return 272;
    case kTypeQ3_K:
      return 110;
    case kTypeQ4_K:
      return 144;
    case kTypeQ5_K:
      return 176;
    case kTypeQ6_K:
      return 210;
    case kTypeIQ3_S:
      return 110;
    case kTypeIQ4_XS:
      return 136;
    case kTypeQ2_0:
      return 72;
    case kTypeInt8Rows:
      return 256;
    default:
      return 0;
  }
}

// Types whose units are two 16-value products with integer sub-block scales.
__host__ __device__ constexpr bool tc_k16(int type) {
  return type == kTypeQ3_K || type == kTypeQ6_K;
}
// Types whose blocks carry minimums (the activation code sum enters the term).
__host__ __device__ constexpr bool tc_has_min(int type) {
  return type == kTypeQ4_K || type == kTypeQ5_K;
}

// The IQ4_NL value table and the IQ3_S grid, one copy per translation unit (device globals are
// not shared between units); the grid is filled from the published table by
// tc_tables_ready() before a kernel of the unit reads it.
namespace {
[[maybe_unused]] __device__ const int8_t dtc_iq4nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10,
                                                          1,    13,   25,  38,  53,  69,  89,  113};
[[maybe_unused]] __device__ uint32_t dtc_iq3s_grid[512];
[[maybe_unused]] uint8_t dtc_grid_ready[64];

// Copies the IQ3_S grid into this unit's table on the current device, once per device.
[[maybe_unused]] void tc_tables_ready() {
  static const bool registered = platform::register_device_cache(+[] {
    for (auto& b : dtc_grid_ready) b = 0;
  });
  (void)registered;
  int dev = 0;
  if (cudaGetDevice(&dev) != cudaSuccess) cudaGetLastError();
  if (dev >= 0 && dev < 64 && dtc_grid_ready[dev]) return;
  cudaMemcpyToSymbol(dtc_iq3s_grid, cpu::iq3s_grid, sizeof(cpu::iq3s_grid));
  if (dev >= 0 && dev < 64) dtc_grid_ready[dev] = 1;
}
}  // namespace

struct UnitScale {
  float a = 0.f;
  float b = 0.f;
  int s0 = 1;
  int s1 = 1;
};

namespace unit_detail {
__device__ __forceinline__ float half_at(const uint8_t* p) {
  const uint16_t h = static_cast<uint16_t>(p[0] | (p[1] << 8));
  return __half2float(__ushort_as_half(h));
}
__device__ __forceinline__ uint32_t bytes4(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
__device__ __forceinline__ uint32_t pack4(int v0, int v1, int v2, int v3) {
  return (static_cast<uint32_t>(v0) & 0xFF) | (static_cast<uint32_t>(v1) & 0xFF) << 8 |
         (static_cast<uint32_t>(v2) & 0xFF) << 16 | (static_cast<uint32_t>(v3) & 0xFF) << 24;
}
// 6-bit scale and min j (0..7) of the K-quant 12-byte scale field.
__device__ __forceinline__ void k4_scale_min(const uint8_t* q, int j, int& sc, int& m) {
  if (j < 4) {
    sc = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    sc = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
    m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
  }
}
// Q3_K's 6-bit scale i (0..15) minus 32.
__device__ __forceinline__ int q3k_scale(const uint8_t* sc, int i) {
  const int low = i < 8 ? sc[i] & 0xF : sc[i - 8] >> 4;
  const int high = (sc[8 + (i & 3)] >> (2 * (i >> 2))) & 3;
  return (low | high << 4) - 32;
}

// Values p..p+3 of unit u (0-based from `row`) and the unit's scales.
template <int T>
__device__ __forceinline__ uint32_t values4(const uint8_t* row, int u, int p, const uint32_t* grid) {
  if constexpr (T == kTypeQ8_0) {
    return bytes4(row + 34 * u + 2 + p);
  } else if constexpr (T == kTypeInt8Rows) {
    return bytes4(row + 32 * u + p);
  } else if constexpr (T == kTypeQ2_0) {
    const uint8_t c = row[18 * (u >> 1) + 2 + (32 * (u & 1) + p) / 4];
    return pack4((c & 3) - 1, ((c >> 2) & 3) - 1, ((c >> 4) & 3) - 1, ((c >> 6) & 3) - 1);
  } else if constexpr (T == kTypeQ4_K) {
    const uint8_t* b = row + 144 * (u >> 3);
    const int sub = u & 7;
    const uint8_t* q = b + 16 + 32 * (sub >> 1) + p;
    const int sh = 4 * (sub & 1);
    return pack4((q[0] >> sh) & 0xF, (q[1] >> sh) & 0xF, (q[2] >> sh) & 0xF, (q[3] >> sh) & 0xF);
  } else if constexpr (T == kTypeQ5_K) {
    const uint8_t* b = row + 176 * (u >> 3);
    const int sub = u & 7;
    const uint8_t* qh = b + 16 + p;
    const uint8_t* q = b + 48 + 32 * (sub >> 1) + p;
    const int sh = 4 * (sub & 1);
    int v[4];
    for (int i = 0; i < 4; ++i) v[i] = ((q[i] >> sh) & 0xF) | (((qh[i] >> sub) & 1) << 4);
    return pack4(v[0], v[1], v[2], v[3]);
  } else if constexpr (T == kTypeQ6_K) {
    const uint8_t* b = row + 210 * (u >> 3);
    const int w = (u & 7) * 32 + p;  // value in the super-block
    const int n = w >> 7, q = (w & 127) >> 5, l = w & 31;
    const uint8_t* ql = b + 64 * n + l + 32 * (q & 1);
    const uint8_t* qh = b + 128 + 32 * n + l;
    int v[4];
    for (int i = 0; i < 4; ++i)
      v[i] = (((ql[i] >> (4 * (q >> 1))) & 0xF) | (((qh[i] >> (2 * q)) & 3) << 4)) - 32;
    return pack4(v[0], v[1], v[2], v[3]);
  } else if constexpr (T == kTypeQ3_K) {
    const uint8_t* b = row + 110 * (u >> 3);
    const int w = (u & 7) * 32 + p;
    const int n = w >> 7, j = (w & 127) >> 5, l = w & 31;
    const uint8_t* qs = b + 32 + 32 * n + l;
    const uint8_t* hm = b + l;
    const int m = 1 << (4 * n + j);
    int v[4];
    for (int i = 0; i < 4; ++i) v[i] = ((qs[i] >> (2 * j)) & 3) - ((hm[i] & m) ? 0 : 4);
    return pack4(v[0], v[1], v[2], v[3]);
  } else if constexpr (T == kTypeIQ4_XS) {
    const uint8_t* b = row + 136 * (u >> 3);
    const int ib = u & 7;
    const uint8_t* q = b + 8 + 16 * ib + (p & 15);
    const int sh = p >= 16 ? 4 : 0;
    return pack4(dtc_iq4nl[(q[0] >> sh) & 0xF], dtc_iq4nl[(q[1] >> sh) & 0xF], dtc_iq4nl[(q[2] >> sh) & 0xF],
                 dtc_iq4nl[(q[3] >> sh) & 0xF]);
  } else {
    static_assert(T == kTypeIQ3_S, "weight type");
    const uint8_t* b = row + 110 * (u >> 3);
    const int ib = u & 7;
    const int l = p >> 3, second = (p >> 2) & 1;
    const int idx = b[2 + 8 * ib + 2 * l + second] | ((b[66 + ib] << (8 - 2 * l - second)) & 256);
    const uint32_t g = grid[idx];
    const int signs = b[74 + 4 * ib + l] >> (4 * second);
    int v[4];
    for (int i = 0; i < 4; ++i) {
      const int mag = static_cast<int>((g >> (8 * i)) & 0xFF);
      v[i] = (signs >> i) & 1 ? -mag : mag;
    }
    return pack4(v[0], v[1], v[2], v[3]);
  }
}

template <int T>
__device__ __forceinline__ UnitScale scale(const uint8_t* row, int u) {
  UnitScale s;
  if constexpr (T == kTypeQ8_0) {
    s.a = half_at(row + 34 * u);
  } else if constexpr (T == kTypeInt8Rows) {
    s.a = 1.f;
  } else if constexpr (T == kTypeQ2_0) {
    s.a = half_at(row + 18 * (u >> 1));
  } else if constexpr (T == kTypeQ4_K || T == kTypeQ5_K) {
    const uint8_t* b = row + (T == kTypeQ4_K ? 144 : 176) * (u >> 3);
    int sc, m;
    k4_scale_min(b + 4, u & 7, sc, m);
    s.a = half_at(b) * static_cast<float>(sc);
    s.b = half_at(b + 2) * static_cast<float>(m);
  } else if constexpr (T == kTypeQ6_K) {
    const uint8_t* b = row + 210 * (u >> 3);
    const int w = (u & 7) * 32;
    const int n = w >> 7, q = (w & 127) >> 5;
    const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192);
    s.a = half_at(b + 208);
    s.s0 = sc[8 * n + 2 * q];
    s.s1 = sc[8 * n + 2 * q + 1];
  } else if constexpr (T == kTypeQ3_K) {
    const uint8_t* b = row + 110 * (u >> 3);
    const int w = (u & 7) * 32;
    const int n = w >> 7, j = (w & 127) >> 5;
    s.a = half_at(b + 108);
    s.s0 = q3k_scale(b + 96, 8 * n + 2 * j);
    s.s1 = q3k_scale(b + 96, 8 * n + 2 * j + 1);
  } else if constexpr (T == kTypeIQ4_XS) {
    const uint8_t* b = row + 136 * (u >> 3);
    const int ib = u & 7;
    const int sh = b[2] | (b[3] << 8);
    const int ls = ((b[4 + ib / 2] >> (4 * (ib & 1))) & 0xF) | (((sh >> (2 * ib)) & 3) << 4);
    s.a = half_at(b);
    s.s0 = ls - 32;
  } else {
    const uint8_t* b = row + 110 * (u >> 3);
    const int ib = u & 7;
    s.a = half_at(b);
    s.s0 = 1 + 2 * ((b[106 + ib / 2] >> (4 * (ib & 1))) & 0xF);
  }
  return s;
}
}  // namespace unit_detail

// One weight row's unit: its two fragment registers for lane t and its scales.
template <int T>
__device__ __forceinline__ void tc_unit(const uint8_t* row, int u, int t, uint32_t& lo, uint32_t& hi,
                                        UnitScale& s, const uint32_t* grid) {
  lo = unit_detail::values4<T>(row, u, 4 * t, grid);
  hi = unit_detail::values4<T>(row, u, 16 + 4 * t, grid);
  s = unit_detail::scale<T>(row, u);
}

}  // namespace trevik::kernels::native
