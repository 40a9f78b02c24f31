// The last step of every MMQ q8_1 quantizer: one thread's 4 values (of a block of 128 threads
// covering 512 values of one column) become int8 codes with their group scale, and, for header
// layouts 1 and 2, the group's partial sums. The exact form divides correctly rounded where the
// fast one takes the approximate reciprocal.
#pragma once

#include <cuda_fp16.h>
#include <trevik/kernels/fast_math.h>

#include <cstdint>

namespace trevik::kernels {

namespace mmq_store_detail {

__device__ inline void store_half(uint8_t* p, float x) {
  const uint16_t h = __half_as_ushort(__float2half_rn(fminf(fmaxf(x, -65504.0f), 65504.0f)));
  p[0] = static_cast<uint8_t>(h);
  p[1] = static_cast<uint8_t>(h >> 8);
}

}  // namespace mmq_store_detail

// Values y of positions i0..i0+3 of column `column` into the buffer of `columns` columns at dst
// (block (i0 / 128) x columns + column, 144 bytes each). Every thread of the warp calls it.
template <int kLayout, bool kFast>
__device__ void store_mmq_q8_1(const float (&y)[4], int64_t i0, int64_t column, int64_t columns, void* dst) {
  using mmq_store_detail::store_half;
  constexpr int kGroupThreads = kLayout == 2 ? 16 : 8;
  float a = fmaxf(fmaxf(fabsf(y[0]), fabsf(y[1])), fmaxf(fabsf(y[2]), fabsf(y[3])));
  for (int o = 1; o < kGroupThreads; o <<= 1) a = fmaxf(a, __shfl_xor_sync(0xffffffffu, a, o));
  float d = 0.0f, inv = 0.0f;
  if (a > 0.0f) {
    inv = fast_div(127.0f, a);
    d = kFast ? fast_rcp(inv) : fast_div(1.0f, inv);
    if (kLayout != 0 && d > 65504.0f) {
      d = 65504.0f;
      inv = kFast ? 1.0f / 65504.0f : fast_div(1.0f, 65504.0f);
    }
  }
  int q[4];
  int sum = 0;
  for (int j = 0; j < 4; ++j) {
    const float t = kFast ? ftz_mul(y[j], inv) : __fmul_rn(y[j], inv);
    int v = a > 0.0f && t == t ? __float2int_rn(roundf(t)) : 0;
    v = v > 127 ? 127 : v < -127 ? -127 : v;
    q[j] = v;
    sum += v;
  }
  uint8_t* block = static_cast<uint8_t*>(dst) + ((i0 / 128) * columns + column) * 144;
  const int in_block = static_cast<int>(i0 % 128);
  const uint32_t word = static_cast<uint32_t>(static_cast<uint8_t>(q[0])) |
                        static_cast<uint32_t>(static_cast<uint8_t>(q[1])) << 8 |
                        static_cast<uint32_t>(static_cast<uint8_t>(q[2])) << 16 |
                        static_cast<uint32_t>(static_cast<uint8_t>(q[3])) << 24;
  *reinterpret_cast<uint32_t*>(block + 16 + in_block) = word;
  if (kLayout == 0) {
    if (in_block % 32 == 0) *reinterpret_cast<float*>(block + 4 * (in_block / 32)) = d;
  } else if (kLayout == 1) {
    for (int o = 1; o < 8; o <<= 1) sum += __shfl_xor_sync(0xffffffffu, sum, o);
    if (in_block % 32 == 0) {
      const float s = kFast ? ftz_mul(d, static_cast<float>(sum)) : __fmul_rn(d, static_cast<float>(sum));
      store_half(block + 4 * (in_block / 32), d);
      store_half(block + 4 * (in_block / 32) + 2, s);
    }
  } else {
    for (int o = 1; o < 4; o <<= 1) sum += __shfl_xor_sync(0xffffffffu, sum, o);
    if (in_block % 16 == 0 && in_block < 96) {
      const float s = kFast ? ftz_mul(d, static_cast<float>(sum)) : __fmul_rn(d, static_cast<float>(sum));
      store_half(block + 4 + 2 * (in_block / 16), s);
    }
    if (in_block % 64 == 0) store_half(block + 2 * (in_block / 64), d);
  }
}

}  // namespace trevik::kernels
