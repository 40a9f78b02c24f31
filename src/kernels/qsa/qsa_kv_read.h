// Reading one value of a K or V pool row back as a float, per storage code of the decode
// attention family: 0 fp16, 1 int8, 2 q4_0, 3 k8v4 (K as int8, V as q4_0), 4 nvfp4, 7 k8v5.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/attention/kv_codec.h"
#include "kernels/qsa/qsa_records.h"

namespace trevik::kernels::qsa_device {

// The planes the attention reads (one slot's, or one session's).
struct KvPlanes {
  const uint16_t* k16;
  const uint16_t* v16;
  const int8_t* k8;
  const int8_t* v8;
  const uint16_t* k8_scale;
  const uint16_t* v8_scale;
  const uint8_t* k4;
  const uint8_t* v4;
  const uint8_t* k8v5_k;
  const uint8_t* k8v5_v;
  const int32_t* block_table;
};

__host__ __device__ inline KvPlanes kv_planes(const QsaAttnPools& p) {
  return {static_cast<const uint16_t*>(p.k16),
          static_cast<const uint16_t*>(p.v16),
          static_cast<const int8_t*>(p.k8),
          static_cast<const int8_t*>(p.v8),
          static_cast<const uint16_t*>(p.k8_scale),
          static_cast<const uint16_t*>(p.v8_scale),
          static_cast<const uint8_t*>(p.k4),
          static_cast<const uint8_t*>(p.v4),
          static_cast<const uint8_t*>(p.k8v5_k),
          static_cast<const uint8_t*>(p.k8v5_v),
          p.block_table};
}

__host__ __device__ inline KvPlanes kv_planes(const QsaSegSlot& s) {
  return {static_cast<const uint16_t*>(s.k16),
          static_cast<const uint16_t*>(s.v16),
          static_cast<const int8_t*>(s.k8),
          static_cast<const int8_t*>(s.v8),
          static_cast<const uint16_t*>(s.k8_scale),
          static_cast<const uint16_t*>(s.v8_scale),
          nullptr,
          nullptr,
          static_cast<const uint8_t*>(s.k8v5_k),
          static_cast<const uint8_t*>(s.k8v5_v),
          s.block_table};
}

__device__ __forceinline__ float q4_0_value(const uint8_t* row, int d) {
  const uint8_t* g = row + (d / 32) * 18;
  const int j = d % 32;
  const unsigned code = j < 16 ? (g[2 + j] & 15u) : (g[2 + j - 16] >> 4);
  return (static_cast<float>(code) - 8.0f) * half_value(static_cast<uint16_t>(g[0] | g[1] << 8));
}

__device__ __forceinline__ float nvfp4_value(const uint8_t* row, int d) {
  const uint8_t* g = row + (d / 32) * 18;
  const int j = d % 32;
  const unsigned code = j < 16 ? (g[2 + j] & 15u) : (g[2 + j - 16] >> 4);
  return e2m1_value(code) * e4m3_value(g[j / 16]);
}

__device__ __forceinline__ float q8_0_value(const uint8_t* row, int d) {
  const uint8_t* b = row + (d / 32) * kQ8Block;
  return static_cast<float>(static_cast<int8_t>(b[2 + d % 32])) *
         half_value(static_cast<uint16_t>(b[0] | b[1] << 8));
}

__device__ __forceinline__ float q5_1_value(const uint8_t* row, int d) {
  const uint8_t* b = row + (d / 32) * kQ5Block;
  const int j = d % 32;
  const uint32_t high = b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24;
  const unsigned nib = j < 16 ? (b[8 + j] & 15u) : (b[8 + j - 16] >> 4);
  const unsigned code = nib | ((high >> j) & 1u) << 4;
  return half_value(static_cast<uint16_t>(b[0] | b[1] << 8)) * static_cast<float>(code) +
         half_value(static_cast<uint16_t>(b[2] | b[3] << 8));
}

// Value d of pool row `row` (256-wide heads) of K (IsV false) or V in storage code Fmt.
template <int Fmt, bool IsV>
__device__ __forceinline__ float kv_value(const KvPlanes& p, int64_t row, int d) {
  if constexpr (Fmt == 0) {
    return half_value((IsV ? p.v16 : p.k16)[row * 256 + d]);
  } else if constexpr (Fmt == 1 || (Fmt == 3 && !IsV)) {
    return static_cast<float>((IsV ? p.v8 : p.k8)[row * 256 + d]) *
           half_value((IsV ? p.v8_scale : p.k8_scale)[row * 4 + d / 64]);
  } else if constexpr (Fmt == 2 || Fmt == 3) {
    return q4_0_value((IsV ? p.v4 : p.k4) + row * 144, d);
  } else if constexpr (Fmt == 4) {
    return nvfp4_value((IsV ? p.v4 : p.k4) + row * 144, d);
  } else {
    return IsV ? q5_1_value(p.k8v5_v + row * 192, d) : q8_0_value(p.k8v5_k + row * 272, d);
  }
}

// The pool row of position p of KV head h, -1 when its block is not resident.
__device__ __forceinline__ int64_t pool_row(const int32_t* block_table, int64_t p, int64_t h, int64_t n_kv,
                                            int64_t kv_block) {
  const int32_t s = block_table[p / kv_block];
  return s < 0 ? -1 : (s * n_kv + h) * kv_block + p % kv_block;
}

}  // namespace trevik::kernels::qsa_device

namespace trevik::kernels::qsa_device {

// Value d of a row as an exact code and its group scale (value = code * scale): int8 codes with
// the 64-value scale, 4-bit codes - 8 with the block scale, twice the E2M1 value with half the
// E4M3 scale, 8-bit block codes with the block scale. Storage codes as kv_value (not 7's V).
template <int Fmt, bool IsV>
__device__ __forceinline__ void kv_code(const KvPlanes& p, int64_t row, int d, float& code, float& scale) {
  if constexpr (Fmt == 1 || (Fmt == 3 && !IsV)) {
    code = static_cast<float>((IsV ? p.v8 : p.k8)[row * 256 + d]);
    scale = half_value((IsV ? p.v8_scale : p.k8_scale)[row * 4 + d / 64]);
  } else if constexpr (Fmt == 2 || Fmt == 3 || Fmt == 4) {
    const uint8_t* g = (IsV ? p.v4 : p.k4) + row * 144 + (d / 32) * 18;
    const int j = d % 32;
    const unsigned c = j < 16 ? (g[2 + j] & 15u) : (g[2 + j - 16] >> 4);
    if constexpr (Fmt == 4) {
      code = 2.0f * e2m1_value(c);
      scale = 0.5f * e4m3_value(g[j / 16]);
    } else {
      code = static_cast<float>(c) - 8.0f;
      scale = half_value(static_cast<uint16_t>(g[0] | g[1] << 8));
    }
  } else {
    const uint8_t* b = p.k8v5_k + row * 272 + (d / 32) * kQ8Block;
    code = static_cast<float>(static_cast<int8_t>(b[2 + d % 32]));
    scale = half_value(static_cast<uint16_t>(b[0] | b[1] << 8));
  }
}

// Values per scale group of a format's K or V rows.
template <int Fmt, bool IsV>
__host__ __device__ constexpr int kv_group() {
  return Fmt == 1 || (Fmt == 3 && !IsV) ? 64 : Fmt == 4 ? 16 : 32;
}

}  // namespace trevik::kernels::qsa_device
