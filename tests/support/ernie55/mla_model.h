// CPU models of the MLA-DSA cache rows (fp8 latent rows, MXFP4 index keys) and of the radix
// top-k selection with its output order.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace trevik::testing_support::ernie55 {

// An fp8 latent row (656 bytes) from latent + rope floats (already normalised and rotated).
inline std::vector<uint8_t> encode_latent_fp8(const float* v, int latent, int rope) {
  // The row holds 512 code bytes, 4 float scales and 64 BF16 values, 512 + 16 + 128 = 656, so
  // latent and rope must not need more than that.
  std::vector<uint8_t> out(656, 0);
  for (int b = 0; b < latent / 128; ++b) {
    float amax = 0;
    for (int i = 0; i < 128; ++i) amax = std::fmax(amax, std::fabs(__bfloat162float(__float2bfloat16_rn(v[128 * b + i]))));
    // The scale is a power of two that brings the block within E4M3's largest value, 448: amax
    // 1000 gives log2(2.23), rounded up to 2, so scale 4. The floor keeps log2 and the division
    // finite for an all-zero block.
    const float scale = std::exp2(std::ceil(std::log2(std::fmax(amax / 448.0f, 0.0001f))));
    for (int i = 0; i < 128; ++i)
      out[128 * b + i] = __nv_cvt_float_to_fp8(__bfloat162float(__float2bfloat16_rn(v[128 * b + i])) * (1.0f / scale),
                                               __NV_SATFINITE, __NV_E4M3);
    std::memcpy(&out[latent + 4 * b], &scale, 4);
  }
  for (int i = 0; i < rope; ++i) {
    const uint16_t h = __bfloat16_as_ushort(__float2bfloat16_rn(v[latent + i]));
    std::memcpy(&out[latent + 4 * (latent / 128) + 2 * i], &h, 2);
  }
  return out;
}

inline unsigned fp4_code_ref(float v) {
  const float a = std::fabs(v);
  const float th[7] = {0.25f, 0.75f, 1.25f, 1.75f, 2.5f, 3.5f, 5.0f};
  unsigned m = 0;
  // The thresholds are midpoints between neighbouring magnitudes in `fp4_decode`, and a tie goes
  // to the larger: -2.5 gives code 5 plus the sign bit, 13, read back as -3.
  for (int i = 0; i < 7; ++i)
    if (a >= th[i]) m = unsigned(i + 1);
  return m | (v < 0 ? 8u : 0u);
}

// A 128-value index key as its 68-byte MXFP4 row.
inline std::vector<uint8_t> encode_idx_fp4(const float* x) {
  std::vector<uint8_t> out(68, 0);
  unsigned codes[128];
  for (int g = 0; g < 4; ++g) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(x[32 * g + i]));
    int e = 0;
    // The exponent is stored biased by 127, and an all-zero group keeps 0. For amax 10, log2(1.67)
    // rounds up to 1, so e = 128 and the scale is 2.
    if (amax > 0) e = std::clamp(int(std::ceil(std::log2(amax / 6.0f))), -127, 127) + 127;
    const float scale = std::ldexp(1.0f, e - 127);
    for (int i = 0; i < 32; ++i) codes[32 * g + i] = fp4_code_ref(x[32 * g + i] * (1.0f / scale));
    out[64 + g] = uint8_t(e);
  }
  for (int i = 0; i < 64; ++i) out[i] = uint8_t(codes[2 * i] | (codes[2 * i + 1] << 4));
  return out;
}

inline float fp4_decode(const uint8_t* row, int i) {
  const float mags[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  const unsigned code = (i & 1) ? row[i / 2] >> 4 : row[i / 2] & 15;
  const float m = mags[code & 7];
  return ((code & 8) ? -m : m) * std::ldexp(1.0f, int(row[64 + i / 32]) - 127);
}

// Maps floats to unsigned keys that sort in the same order; -0 and +0 share a key, so they tie.
inline uint32_t score_key_ref(float s) {
  uint32_t u;
  std::memcpy(&u, &s, 4);
  if (u == 0x80000000u) u = 0;
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// The position list of one row (top_k + window entries).
inline std::vector<int32_t> select_row(const float* scores, int p, int top_k, int window) {
  const int n = std::max(0, p + 1 - window), k = std::min(n, top_k), win = std::min(p + 1, window);
  std::vector<int32_t> out(top_k + window, -1);
  if (n <= top_k) {
    for (int i = 0; i < top_k + window; ++i) out[i] = i <= p ? i : -1;
    return out;
  }
  std::vector<uint32_t> keys(n);
  for (int j = 0; j < n; ++j) keys[j] = score_key_ref(scores[j]);
  uint32_t prefix = 0, mask = 0;
  int greater = 0;
  const int shifts[3] = {21, 10, 0}, bins[3] = {2048, 2048, 1024};
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<int> hist(bins[pass], 0);
    for (uint32_t key : keys)
      if ((key & mask) == prefix) ++hist[(key >> shifts[pass]) & (bins[pass] - 1)];
    int run = 0, b = bins[pass] - 1;
    for (; b >= 0; --b) {
      // Bucket b holds the k-th largest key; `greater` counts the keys above the range fixed so
      // far.
      if (run + hist[b] >= k - greater) break;
      run += hist[b];
    }
    greater += run;
    prefix |= uint32_t(b) << shifts[pass];
    mask |= uint32_t(bins[pass] - 1) << shifts[pass];
    // The whole bucket is needed, so lower bits cannot change the choice; `mask` stays short and
    // `hi` spans the bucket.
    if (greater + hist[b] == k) break;
  }
  const uint32_t hi = prefix | ~mask;
  int at = 0;
  for (int j = 0; j < n && at < k; ++j)
    if (keys[j] > hi) out[at++] = j;
  // Keys in the last bucket follow the strictly greater ones, both in position order rather than
  // by score, so ties at the threshold go to the lowest positions.
  for (int j = 0; j < n && at < k; ++j)
    if (keys[j] >= prefix && keys[j] <= hi) out[at++] = j;
  for (int i = 0; i < win; ++i) out[k + i] = p + 1 - win + i;
  return out;
}

}  // namespace trevik::testing_support::ernie55
