// The two-bit head proxy shared by the screened heads: the group quantizer (2-bit codes, value
// = s x (code - 1.5), one fp16 scale per 32 values), the per-panel selection of the four best
// rows with the panel's softmax statistics, and the final collection of candidates within 5 of
// the best proxy score (at most 64, the best first by a radix selection, equal scores keeping the
// lower row).
//
// Proxy layout for rows of W values (G = W / 64 group pairs, panels of 32 rows): codes in
// 512-byte tiles per (panel, pair) - row r at byte 16 r, 8 bytes per group, word k of a group
// holding values 16k..16k+15, byte j of it the codes of values j, j+4, j+8, j+12 at bits 0, 2, 4,
// 6 - then the scales in 128-byte tiles per (panel, pair), row r at byte 4 r.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

namespace trevik::kernels::proxy2 {

// Bit position of value k (0..15) inside its code word.
__host__ __device__ constexpr int code_shift(int k) { return 8 * (k % 4) + 2 * (k / 4); }

__device__ __forceinline__ float round_half(float v) { return __half2float(__float2half(v)); }

// Quantizes one group of 32 values into two code words; returns the stored scale (fp16 value).
__device__ __forceinline__ float quantize_group(const float (&v)[32], uint32_t (&words)[2]) {
  float a = 1e-9f;
  for (int j = 0; j < 32; ++j) a = fmaxf(a, fabsf(v[j]));
  const float s0 = a / 1.5f;
  float best_s = 0.f, best_e = 0.f;
  for (int r = 0; r < 6; ++r) {
    const float s = round_half(s0 * (1.f - 0.1f * static_cast<float>(r)));
    float e = 0.f;
    for (int j = 0; j < 32; ++j) {
      const float c = fminf(fmaxf(floorf(v[j] / s + 2.f), 0.f), 3.f);
      const float diff = s * (c - 1.5f) - v[j];
      e += diff * diff;
    }
    if (r == 0 || e < best_e) {
      best_e = e;
      best_s = s;
    }
  }
  words[0] = words[1] = 0;
  float A = 0.f, B = 0.f;
  for (int j = 0; j < 32; ++j) {
    const float cf = fminf(fmaxf(floorf(v[j] / best_s + 2.f), 0.f), 3.f);
    words[j / 16] |= static_cast<uint32_t>(cf) << code_shift(j % 16);
    A += v[j] * v[j];
    B += v[j] * best_s * (cf - 1.5f);
  }
  return B > 0.f ? round_half(best_s * sqrtf(A / B)) : best_s;
}

// Writes group `g` of panel row `r` (row % 32) of panel `panel` into a proxy of `panels` panels
// of W / 64 pairs.
__device__ __forceinline__ void store_group(uint8_t* proxy, long long panels, int pairs, long long panel, int r,
                                            int g, const uint32_t (&words)[2], float scale) {
  const long long tile = panel * pairs + g / 2;
  uint32_t* code = reinterpret_cast<uint32_t*>(proxy + tile * 512 + r * 16 + (g & 1) * 8);
  code[0] = words[0];
  code[1] = words[1];
  reinterpret_cast<__half*>(proxy + panels * pairs * 512 + tile * 128 + r * 4)[g & 1] = __float2half(scale);
}

// Warp 0 of a panel's block: `score` is lane's row score (minus infinity for rows that cannot
// be chosen). Writes the panel's four best (score, row) pairs, best first, equal scores to the
// lower row, at `entries` (8 floats), and (maximum, sum of exp(score - maximum)) at `summary`.
__device__ __forceinline__ void panel_select(float score, int lane, int row_base, float* entries, float* summary) {
  float m = score;
  for (int o = 16; o >= 1; o /= 2) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, o));
  float e = (score == -INFINITY || m == -INFINITY) ? 0.f : exp2f((score - m) * 1.442695f);
  for (int o = 16; o >= 1; o /= 2) e += __shfl_xor_sync(0xffffffffu, e, o);
  float mine = score;
  for (int round = 0; round < 4; ++round) {
    float bs = mine;
    int br = lane;
    for (int o = 16; o >= 1; o /= 2) {
      const float os = __shfl_xor_sync(0xffffffffu, bs, o);
      const int orow = __shfl_xor_sync(0xffffffffu, br, o);
      if (os > bs || (os == bs && orow < br)) {
        bs = os;
        br = orow;
      }
    }
    if (lane == br) mine = -INFINITY;
    if (lane == 0) {
      entries[2 * round] = bs;
      reinterpret_cast<int32_t*>(entries)[2 * round + 1] = row_base + br;
    }
  }
  if (lane == 0) {
    summary[0] = m;
    summary[1] = e;
  }
}

// Order-preserving key of a candidate: the score in the upper half, the complement of the row
// in the lower half (equal scores: the lower row is the larger key).
__device__ __forceinline__ unsigned long long candidate_key(float s, int row) {
  uint32_t b = __float_as_uint(s);
  b = (b & 0x80000000u) ? ~b : (b | 0x80000000u);
  return (static_cast<unsigned long long>(b) << 32) | static_cast<uint32_t>(~static_cast<uint32_t>(row));
}

// Shared memory of `collect`.
struct CollectShared {
  float red[16];
  int cnt;
  unsigned hist[256];
  unsigned long long sel_prefix;
  unsigned long long keys[64];  // (entry index << 32) | row
};

// One block of 512 threads over `entries` (score, row) pairs: the largest score M (returned), and
// in sh.keys the candidates with a finite score of at least M - 5, at most 64 (the best by the
// key above). Returns their count in `count` (0 when M is minus infinity).
__device__ __forceinline__ float collect(const float* ent, long long entries, CollectShared& sh, int& count) {
  const int tid = threadIdx.x, warp = tid >> 5, lane = tid & 31;
  float m = -INFINITY;
  for (long long i = tid; i < entries; i += 512) m = fmaxf(m, ent[2 * i]);
  for (int o = 16; o >= 1; o /= 2) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, o));
  if (lane == 0) sh.red[warp] = m;
  if (tid == 0) sh.cnt = 0;
  __syncthreads();
  float M = sh.red[0];
  for (int w = 1; w < 16; ++w) M = fmaxf(M, sh.red[w]);
  count = 0;
  if (M == -INFINITY) return M;
  const float band = M - 5.0f;
  auto in_band = [&](long long i) { return ent[2 * i] >= band && ent[2 * i] != -INFINITY; };
  auto row_of = [&](long long i) { return reinterpret_cast<const int32_t*>(ent)[2 * i + 1]; };
  int local = 0;
  for (long long i = tid; i < entries; i += 512) local += in_band(i) ? 1 : 0;
  atomicAdd(&sh.cnt, local);
  __syncthreads();
  const int total = sh.cnt;
  unsigned long long threshold = 0;
  if (total > 64) {
    // The 64th largest key, 8 bits at a time from the top.
    unsigned long long prefix = 0, mask = 0;
    unsigned k = 64;
    for (int digit = 7; digit >= 0; --digit) {
      for (int i = tid; i < 256; i += 512) sh.hist[i] = 0;
      __syncthreads();
      for (long long i = tid; i < entries; i += 512) {
        if (!in_band(i)) continue;
        const unsigned long long key = candidate_key(ent[2 * i], row_of(i));
        if ((key & mask) == prefix) atomicAdd(&sh.hist[(key >> (8 * digit)) & 255], 1u);
      }
      __syncthreads();
      if (tid == 0) {
        int bin = 255;
        for (; bin > 0; --bin) {
          if (sh.hist[bin] >= k) break;
          k -= sh.hist[bin];
        }
        sh.sel_prefix = prefix | (static_cast<unsigned long long>(bin) << (8 * digit));
      }
      __syncthreads();
      prefix = sh.sel_prefix;
      mask |= 255ull << (8 * digit);
      __syncthreads();
    }
    threshold = prefix;
  }
  if (tid == 0) sh.cnt = 0;
  __syncthreads();
  for (long long i = tid; i < entries; i += 512) {
    if (!in_band(i)) continue;
    if (total > 64 && candidate_key(ent[2 * i], row_of(i)) < threshold) continue;
    const int slot = atomicAdd(&sh.cnt, 1);
    if (slot < 64)
      sh.keys[slot] = (static_cast<unsigned long long>(static_cast<uint32_t>(i)) << 32) | static_cast<uint32_t>(row_of(i));
  }
  __syncthreads();
  count = sh.cnt < 64 ? sh.cnt : 64;
  return M;
}

}  // namespace trevik::kernels::proxy2
