// The per-row prompt attention kernels of every pool format (warp kernels for fp16 and int8 pools,
// tensor-core chunk kernels for the 4-bit and mixed formats) with their launches.
#include <atomic>
#include <cmath>
#include <type_traits>

#include "kernels/qsa/prompt_builds/prompt_builds.h"
#include "kernels/qsa/qsa_device.h"
#include "kernels/qsa/qsa_kv_read.h"
#include "kernels/qsa/qsa_prompt_attn.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels::qsa_prompt {

namespace {

using namespace qsa_device;

constexpr int kTile = 32;  // positions per step
constexpr int kMaxRowsPerPass = 65535;

__device__ __forceinline__ float hround(float x) {
  return half_value(half_bits(x));
}

// The binary exponent e of the largest |q| over the CTA's n query values (m = f x 2^e with
// 0.5 <= f < 1; 0 when the maximum is 0, infinite or NaN), by a block of 128 threads.
__device__ int query_exponent(const float* q, int n, float* red) {
  const int t = threadIdx.x;
  float m = 0.0f;
  for (int i = t; i < n; i += blockDim.x) m = fmaxf(m, fabsf(q[i]));
  m = warp_max(m, 32);
  if ((t & 31) == 0) red[t / 32] = m;
  __syncthreads();
  m = fmaxf(fmaxf(red[0], red[1]), fmaxf(red[2], red[3]));
  int e = 0;
  if (m > 0.0f && m < INFINITY) frexpf(m, &e);
  return e;
}

constexpr int kHPitch = 264;  // halves per shared query row
constexpr int kCPitch = 272;  // codes per shared K or V row

__device__ __forceinline__ unsigned pack_halves(uint16_t lo, uint16_t hi) {
  return static_cast<unsigned>(lo) | static_cast<unsigned>(hi) << 16;
}
// Two codes as an operand pair: integers become exact halves; half values pass as they are.
__device__ __forceinline__ unsigned pack_codes(int8_t lo, int8_t hi) {
  return pack_halves(half_bits(static_cast<float>(lo)), half_bits(static_cast<float>(hi)));
}
__device__ __forceinline__ unsigned pack_codes(uint16_t lo, uint16_t hi) {
  return pack_halves(lo, hi);
}

// The warp kernel of the fp16 (Is16) and int8 pools: CTA = (row, KV head), 128 threads. Each
// warp walks its own 16-position tiles (w, w + 4, ...) with its own softmax state and 256-wide
// output per head, products on tensor cores with the half query (one rounding); the four warps
// merge at the end. Gated: writes half(result x sigmoid(gate)) instead of the float result.
constexpr int kWarpTile = 16;
constexpr int kQHalfPitch = 264;

template <bool Is16>
struct WarpSmem {
  static constexpr int kRowBytes = Is16 ? 528 : 272;  // a K or V row with padding
  static constexpr int kBuf = kWarpTile * (2 * kRowBytes + (Is16 ? 0 : 16));
  static constexpr int kQ = 0;
  static constexpr int kBufs = kQ + 16 * kQHalfPitch * 2;
  static constexpr int kProbs = kBufs + 4 * kBuf;                    // per warp 16 x 24 halves
  static constexpr int kStats = kProbs + 4 * 16 * 24 * 2;            // per warp m, l
  static constexpr int kRows = kStats + 4 * 2 * 16 * 4;              // per warp 16 pool rows
  static constexpr int kBytes = kRows + 4 * kWarpTile * 8;
  static_assert(4 * kBuf >= 16 * 256 * 4, "the merge reuses the buffers");
};

template <int G, bool Is16, bool Gated>
__global__ void __launch_bounds__(128, 2) prompt_attn_warp_kernel(PromptArgs a, QsaAttnPools pools) {
  using L = WarpSmem<Is16>;
  unsigned char* smem = dynamic_smem<unsigned char>();
  __shared__ float red[4];
  const int t = threadIdx.x, warp = t / 32, lane = t & 31, g = lane >> 2, q4 = lane & 3, h = blockIdx.y;
  const int64_t r = blockIdx.x;
  const int n_head = a.n_kv * G;
  const float* qrow = a.q + (r * n_head + static_cast<int64_t>(h) * G) * 256;
  uint16_t* qh = reinterpret_cast<uint16_t*>(smem + L::kQ);
  unsigned char* buf = smem + L::kBufs + warp * L::kBuf;
  uint16_t* ph = reinterpret_cast<uint16_t*>(smem + L::kProbs) + warp * 16 * 24;
  float* st_m = reinterpret_cast<float*>(smem + L::kStats) + warp * 32;
  float* st_l = st_m + 16;
  int64_t* rows_of = reinterpret_cast<int64_t*>(smem + L::kRows) + warp * kWarpTile;
  const int e = query_exponent(qrow, G * 256, red);
  for (int i = t; i < 16 * 256; i += blockDim.x) {
    const int j = i / 256, d = i % 256;
    qh[j * kQHalfPitch + d] = j < G ? half_bits(ldexpf(qrow[i], 14 - e)) : 0;
  }
  if (lane < 16) {
    st_m[lane] = -INFINITY;
    st_l[lane] = 0.0f;
  }
  __syncthreads();
  const float factor = ldexpf(a.scale, e - 14);
  const int budget = a.steps[r].budget;
  float acc[32][4] = {};
  const uint8_t* kbuf = buf;
  const uint8_t* vbuf = buf + kWarpTile * L::kRowBytes;
  const uint16_t* kscale = reinterpret_cast<const uint16_t*>(buf + 2 * kWarpTile * L::kRowBytes);
  const uint16_t* vscale = kscale + kWarpTile * 4;
  for (int base = kWarpTile * warp; base < budget; base += 4 * kWarpTile) {
    // The tile's rows: 16-byte asynchronous copies; missing rows are zero-filled and masked.
    if (lane < kWarpTile) {
      const int i = base + lane;
      rows_of[lane] =
          i < budget ? pool_row(pools.block_table, a.positions[r * a.sel_cap + i], h, a.n_kv, a.kv_block) : -1;
    }
    __syncwarp();
    constexpr int kPieces = Is16 ? 32 : 16;  // 16-byte pieces of a row
    for (int i = lane; i < kWarpTile * (2 * kPieces + (Is16 ? 0 : 2)); i += 32) {
      const int pos = i % kWarpTile, part = i / kWarpTile;
      const int64_t row = rows_of[pos];
      if (part < 2 * kPieces) {
        const bool is_v = part >= kPieces;
        uint8_t* dst = const_cast<uint8_t*>(is_v ? vbuf : kbuf) + pos * L::kRowBytes + 16 * (part % kPieces);
        const void* src = Is16 ? static_cast<const void*>((is_v ? pools.v16 : pools.k16)) : (is_v ? pools.v8 : pools.k8);
        if (row < 0)
          *reinterpret_cast<uint4*>(dst) = make_uint4(0, 0, 0, 0);
        else
          cp_async_16(dst, static_cast<const uint8_t*>(src) + row * (Is16 ? 512 : 256) + 16 * (part % kPieces));
      } else {
        uint16_t* dst = const_cast<uint16_t*>(part == 2 * kPieces ? kscale : vscale) + pos * 4;
        const uint16_t* src = static_cast<const uint16_t*>(part == 2 * kPieces ? pools.k8_scale : pools.v8_scale);
        if (row < 0)
          *reinterpret_cast<uint2*>(dst) = make_uint2(0, 0);
        else
          cp_async_8(dst, src + row * 4);
      }
    }
    cp_async_wait_all();
    __syncwarp();
    // Scores of the 16 positions (two products of 8).
    float s[2][4];
    for (int nt = 0; nt < 2; ++nt) {
      float tot[4] = {0.0f, 0.0f, 0.0f, 0.0f}, grp[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      const int pos = 8 * nt + g;
      for (int kstep = 0; kstep < 16; ++kstep) {
        const int d0 = 16 * kstep + 2 * q4;
        unsigned av[4], b[2];
        av[0] = *reinterpret_cast<const unsigned*>(qh + g * kQHalfPitch + d0);
        av[1] = *reinterpret_cast<const unsigned*>(qh + (g + 8) * kQHalfPitch + d0);
        av[2] = *reinterpret_cast<const unsigned*>(qh + g * kQHalfPitch + d0 + 8);
        av[3] = *reinterpret_cast<const unsigned*>(qh + (g + 8) * kQHalfPitch + d0 + 8);
        if constexpr (Is16) {
          const uint16_t* kr = reinterpret_cast<const uint16_t*>(kbuf + pos * L::kRowBytes);
          b[0] = *reinterpret_cast<const unsigned*>(kr + d0);
          b[1] = *reinterpret_cast<const unsigned*>(kr + d0 + 8);
          mma_m16n8k16_f16_f32(tot, av, b, tot);
        } else {
          const int8_t* kr = reinterpret_cast<const int8_t*>(kbuf + pos * L::kRowBytes);
          b[0] = pack_codes(kr[d0], kr[d0 + 1]);
          b[1] = pack_codes(kr[d0 + 8], kr[d0 + 9]);
          mma_m16n8k16_f16_f32(grp, av, b, grp);
          if (kstep % 4 == 3) {
            for (int x = 0; x < 4; ++x) {
              const int p = 8 * nt + 2 * q4 + (x & 1);
              tot[x] += grp[x] * half_value(kscale[p * 4 + kstep / 4]);
              grp[x] = 0.0f;
            }
          }
        }
      }
      for (int x = 0; x < 4; ++x) {
        const int p = 8 * nt + 2 * q4 + (x & 1);
        s[nt][x] = rows_of[p] >= 0 ? tot[x] * factor : -INFINITY;
      }
    }
    // Online softmax of this warp's rows g and g + 8 (the four lanes of a group hold their 16 scores).
    float corr[2], p[2][2][2];
    for (int half = 0; half < 2; ++half) {
      float top = fmaxf(fmaxf(s[0][2 * half], s[0][2 * half + 1]), fmaxf(s[1][2 * half], s[1][2 * half + 1]));
      top = fmaxf(top, __shfl_xor_sync(kFull, top, 1));
      top = fmaxf(top, __shfl_xor_sync(kFull, top, 2));
      const int j = g + 8 * half;
      const float old = st_m[j], now = fmaxf(old, top);
      corr[half] = now == -INFINITY ? 1.0f : exp2f(old - now);
      float sum = 0.0f;
      for (int nt = 0; nt < 2; ++nt)
        for (int x = 0; x < 2; ++x) {
          const float sv = s[nt][2 * half + x];
          p[half][nt][x] = now == -INFINITY || sv == -INFINITY ? 0.0f : exp2f(sv - now);
          sum += p[half][nt][x];
        }
      sum += __shfl_xor_sync(kFull, sum, 1);
      sum += __shfl_xor_sync(kFull, sum, 2);
      __syncwarp();
      if (q4 == 0) {
        st_m[j] = now;
        st_l[j] = st_l[j] * corr[half] + sum;
      }
    }
    // Weights as halves (int8: scaled by 2^t so the V values fit half precision).
    int shift = 0;
    if constexpr (!Is16) {
      float smax = 0.0f;
      for (int i = lane; i < kWarpTile * 4; i += 32) smax = fmaxf(smax, fabsf(half_value(vscale[i])));
      smax = warp_max(smax, 32);
      shift = 14;
      for (int x = 0; x < 14; ++x)
        if (ldexpf(smax, -x) <= 256.0f) {
          shift = x;
          break;
        }
    }
    for (int half = 0; half < 2; ++half)
      for (int nt = 0; nt < 2; ++nt)
        for (int x = 0; x < 2; ++x)
          ph[(g + 8 * half) * 24 + 8 * nt + 2 * q4 + x] = half_bits(ldexpf(p[half][nt][x], shift));
    __syncwarp();
    unsigned aw[4];
    aw[0] = *reinterpret_cast<const unsigned*>(ph + g * 24 + 2 * q4);
    aw[1] = *reinterpret_cast<const unsigned*>(ph + (g + 8) * 24 + 2 * q4);
    aw[2] = *reinterpret_cast<const unsigned*>(ph + g * 24 + 2 * q4 + 8);
    aw[3] = *reinterpret_cast<const unsigned*>(ph + (g + 8) * 24 + 2 * q4 + 8);
    for (int n = 0; n < 32; ++n) {
      acc[n][0] *= corr[0], acc[n][1] *= corr[0], acc[n][2] *= corr[1], acc[n][3] *= corr[1];
      const int dim = 8 * n + g, p0 = 2 * q4;
      unsigned b[2];
      if constexpr (Is16) {
        auto v = [&](int pos) { return reinterpret_cast<const uint16_t*>(vbuf + pos * L::kRowBytes)[dim]; };
        b[0] = pack_halves(v(p0), v(p0 + 1));
        b[1] = pack_halves(v(p0 + 8), v(p0 + 9));
      } else {
        auto v = [&](int pos) {
          const int8_t code = reinterpret_cast<const int8_t*>(vbuf + pos * L::kRowBytes)[dim];
          const float sc = hround(ldexpf(half_value(vscale[pos * 4 + dim / 64]), -shift));
          return half_bits(static_cast<float>(code) * sc);
        };
        b[0] = pack_halves(v(p0), v(p0 + 1));
        b[1] = pack_halves(v(p0 + 8), v(p0 + 9));
      }
      mma_m16n8k16_f16_f32(acc[n], aw, b, acc[n]);
    }
    __syncwarp();
  }
  // Merge of the four warps: a common maximum, rescaled sums and outputs, added warp by warp.
  __syncthreads();
  float* sum_o = reinterpret_cast<float*>(smem + L::kBufs);
  const float* all_m = reinterpret_cast<const float*>(smem + L::kStats);
  __shared__ float top_m[16], total_l[16];
  if (t < 16) {
    float mm = -INFINITY;
    for (int w = 0; w < 4; ++w) mm = fmaxf(mm, all_m[w * 32 + t]);
    float ll = 0.0f;
    for (int w = 0; w < 4; ++w)
      if (all_m[w * 32 + t] != -INFINITY) ll += all_m[w * 32 + 16 + t] * exp2f(all_m[w * 32 + t] - mm);
    top_m[t] = mm;
    total_l[t] = ll;
  }
  for (int i = t; i < 16 * 256; i += blockDim.x) sum_o[i] = 0.0f;
  __syncthreads();
  const float w_lo = st_m[g] == -INFINITY ? 0.0f : exp2f(st_m[g] - top_m[g]);
  const float w_hi = st_m[g + 8] == -INFINITY ? 0.0f : exp2f(st_m[g + 8] - top_m[g + 8]);
  for (int w = 0; w < 4; ++w) {
    if (warp == w)
      for (int n = 0; n < 32; ++n)
        for (int x = 0; x < 4; ++x) {
          const int j = x < 2 ? g : g + 8, d = 8 * n + 2 * q4 + (x & 1);
          sum_o[j * 256 + d] += acc[n][x] * (x < 2 ? w_lo : w_hi);
        }
    __syncthreads();
  }
  for (int i = t; i < G * 256; i += blockDim.x) {
    const int j = i / 256, d = i % 256;
    const float res = total_l[j] > 0.0f ? sum_o[i] / total_l[j] : 0.0f;
    const int64_t at = (r * n_head + static_cast<int64_t>(h) * G + j) * 256 + d;
    if constexpr (Gated) {
      const float gv = a.gate[(r * n_head + static_cast<int64_t>(h) * G + j) * 512 + 256 + d];
      a.out16[at] = __float2half_rn(res * (1.0f / (1.0f + expf(-gv))));
    } else {
      a.out[at] = res;
    }
  }
}

// The chunk kernel on tensor cores (formats 2 q4_0, 3 k8v4, 4 nvfp4, 7 k8v5): CTA = (row, KV
// head), 128 threads. The G heads are rows 0..G-1 of 16-row half products; K and V enter as
// exact integer codes (for k8v5 V as half values), the query and the weights as hi + lo halves
// after scaling into half range, each pair of products summed into one float accumulator per
// scale group before the group scale is applied.
template <int Fmt>
struct MmaPromptShape {
  static constexpr int kKGroup = Fmt == 4 ? 16 : Fmt == 3 ? 64 : 32;
  static constexpr int kVGroup = Fmt == 7 ? 256 : Fmt == 4 ? 16 : 32;
};
template <int G, int Fmt>
__global__ void __launch_bounds__(128) prompt_attn_mma_kernel(PromptArgs a, QsaAttnPools pools) {
  using Shape = MmaPromptShape<Fmt>;
  constexpr int kKG = Shape::kKGroup, kVG = Shape::kVGroup;
  __shared__ uint16_t qhi[16 * kHPitch], qlo[16 * kHPitch];
  // K codes as int8 (every format's K codes are small integers); V codes likewise, or for k8v5
  // the half values.
  using VCode = std::conditional_t<Fmt == 7, uint16_t, int8_t>;
  __shared__ int8_t kc[kTile * kCPitch];
  __shared__ VCode vc[kTile * kCPitch];
  __shared__ float ks[kTile * (256 / kKG)], vs[kTile * (256 / kVG)];
  __shared__ float sc[16 * kTile];
  __shared__ int64_t rows_of[kTile];
  __shared__ float m_run[16], l_run[16], corr[16];
  __shared__ float smax[256 / kVG];
  __shared__ float red[4];
  const int t = threadIdx.x, warp = t / 32, lane = t & 31, g = lane >> 2, q4 = lane & 3, h = blockIdx.y;
  const int64_t r = blockIdx.x;
  const int n_head = a.n_kv * G;
  const float* qrow = a.q + (r * n_head + static_cast<int64_t>(h) * G) * 256;
  const KvPlanes pl = kv_planes(pools);
  const int e = query_exponent(qrow, G * 256, red);
  for (int i = t; i < 16 * 256; i += blockDim.x) {
    const int j = i / 256, d = i % 256;
    const float x = j < G ? ldexpf(qrow[i], 14 - e) : 0.0f;
    const float hi = hround(x);
    qhi[j * kHPitch + d] = half_bits(hi);
    qlo[j * kHPitch + d] = half_bits(x - hi);
  }
  if (t < 16) {
    m_run[t] = -INFINITY;
    l_run[t] = 0.0f;
  }
  const float factor = ldexpf(a.scale, e - 14);
  const int budget = a.steps[r].budget;
  float acc[8][4] = {};  // dimensions 64 warp .. 64 warp + 63, rows g and g + 8
  for (int base = 0; base < budget; base += kTile) {
    __syncthreads();
    if (t < kTile) {
      const int i = base + t;
      rows_of[t] = i < budget
                       ? pool_row(pools.block_table, a.positions[r * a.sel_cap + i], h, a.n_kv, a.kv_block)
                       : -1;
    }
    __syncthreads();
    // The tile's codes and scales; positions without a row get zero codes and scale 0.
    for (int i = t; i < kTile * 256; i += blockDim.x) {
      const int pos = i / 256, d = i % 256;
      const int64_t row = rows_of[pos];
      float kcode = 0.0f, kscale = 0.0f, vcode = 0.0f, vscale = 0.0f;
      if (row >= 0) {
        kv_code<Fmt, false>(pl, row, d, kcode, kscale);
        if constexpr (Fmt == 7) {
          vcode = hround(kv_value<7, true>(pl, row, d));
          vscale = 1.0f;
        } else {
          kv_code<Fmt, true>(pl, row, d, vcode, vscale);
        }
      }
      kc[pos * kCPitch + d] = static_cast<int8_t>(kcode);
      if constexpr (Fmt == 7)
        vc[pos * kCPitch + d] = half_bits(vcode);
      else
        vc[pos * kCPitch + d] = static_cast<int8_t>(vcode);
      if (d % kKG == 0) ks[pos * (256 / kKG) + d / kKG] = kscale;
      if (d % kVG == 0) vs[pos * (256 / kVG) + d / kVG] = vscale;
    }
    __syncthreads();
    // Scores of positions 8 warp .. 8 warp + 7.
    {
      float s[4] = {0.0f, 0.0f, 0.0f, 0.0f}, grp[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      const int pos = 8 * warp + g;
      for (int kstep = 0; kstep < 16; ++kstep) {
        const int d0 = 16 * kstep + 2 * q4;
        unsigned ah[4], al[4], b[2];
        ah[0] = pack_halves(qhi[g * kHPitch + d0], qhi[g * kHPitch + d0 + 1]);
        ah[1] = pack_halves(qhi[(g + 8) * kHPitch + d0], qhi[(g + 8) * kHPitch + d0 + 1]);
        ah[2] = pack_halves(qhi[g * kHPitch + d0 + 8], qhi[g * kHPitch + d0 + 9]);
        ah[3] = pack_halves(qhi[(g + 8) * kHPitch + d0 + 8], qhi[(g + 8) * kHPitch + d0 + 9]);
        al[0] = pack_halves(qlo[g * kHPitch + d0], qlo[g * kHPitch + d0 + 1]);
        al[1] = pack_halves(qlo[(g + 8) * kHPitch + d0], qlo[(g + 8) * kHPitch + d0 + 1]);
        al[2] = pack_halves(qlo[g * kHPitch + d0 + 8], qlo[g * kHPitch + d0 + 9]);
        al[3] = pack_halves(qlo[(g + 8) * kHPitch + d0 + 8], qlo[(g + 8) * kHPitch + d0 + 9]);
        b[0] = pack_codes(kc[pos * kCPitch + d0], kc[pos * kCPitch + d0 + 1]);
        b[1] = pack_codes(kc[pos * kCPitch + d0 + 8], kc[pos * kCPitch + d0 + 9]);
        mma_m16n8k16_f16_f32(grp, ah, b, grp);
        mma_m16n8k16_f16_f32(grp, al, b, grp);
        if ((16 * kstep + 16) % kKG == 0) {
          const int gi = (16 * kstep) / kKG;
          for (int x = 0; x < 4; ++x) {
            const int p = 8 * warp + 2 * q4 + (x & 1);
            s[x] += grp[x] * ks[p * (256 / kKG) + gi];
            grp[x] = 0.0f;
          }
        }
      }
      for (int x = 0; x < 4; ++x) {
        const int j = x < 2 ? g : g + 8, p = 8 * warp + 2 * q4 + (x & 1);
        sc[j * kTile + p] = rows_of[p] >= 0 ? s[x] * factor : -INFINITY;
      }
    }
    // The largest V scale of each group over the tile's positions.
    if (t < 256 / kVG) {
      float mx = 0.0f;
      for (int i = 0; i < kTile; ++i) mx = fmaxf(mx, fabsf(vs[i * (256 / kVG) + t]));
      smax[t] = mx;
    }
    __syncthreads();
    // Online softmax per head; a running maximum still at -inf keeps the correction at 1.
    for (int j = warp; j < G; j += 4) {
      const float sv = sc[j * kTile + lane];
      const float top = fmaxf(m_run[j], warp_max(sv, 32));
      const float p = top == -INFINITY || sv == -INFINITY ? 0.0f : exp2f(sv - top);
      sc[j * kTile + lane] = p;
      float sum = p;
      for (int bit = 16; bit >= 1; bit >>= 1) sum += __shfl_xor_sync(kFull, sum, bit);
      if (lane == 0) {
        const float c = top == -INFINITY ? 1.0f : exp2f(m_run[j] - top);
        corr[j] = c;
        l_run[j] = l_run[j] * c + sum;
        m_run[j] = top;
      }
    }
    __syncthreads();
    // Weighted V over this warp's dimensions, one V scale group at a time.
    const float c_lo = g < G ? corr[g] : 0.0f, c_hi = g + 8 < G ? corr[g + 8] : 0.0f;
    for (int n = 0; n < 8; ++n) acc[n][0] *= c_lo, acc[n][1] *= c_lo, acc[n][2] *= c_hi, acc[n][3] *= c_hi;
    for (int d0 = 64 * warp; d0 < 64 * warp + 64; d0 += (kVG < 64 ? kVG : 64)) {
      const int gi = d0 / kVG;
      const float gmax = smax[gi];
      if (!(gmax > 0.0f)) continue;
      const float up = 16384.0f / gmax, back = gmax * 0x1p-14f;
      constexpr int kTiles = (kVG < 64 ? kVG : 64) / 8;
      float part[kTiles][4] = {};
      for (int kstep = 0; kstep < kTile / 16; ++kstep) {
        unsigned wh[4], wl[4];
        for (int x = 0; x < 8; ++x) {
          const int j = (x & 2) ? g + 8 : g;  // a0/a1 row g, a2/a3 row g + 8, a4.. again
          const int p = 16 * kstep + 2 * q4 + (x & 1) + (x >= 4 ? 8 : 0);
          const float pw = j < G ? sc[j * kTile + p] : 0.0f;
          const float w = pw * vs[p * (256 / kVG) + gi] * up;
          const uint16_t hb = half_bits(w);
          const uint16_t lb = half_bits(w - half_value(hb));
          const int reg = x >> 1, sh = 16 * (x & 1);
          if (sh == 0) {
            wh[reg] = hb;
            wl[reg] = lb;
          } else {
            wh[reg] |= static_cast<unsigned>(hb) << 16;
            wl[reg] |= static_cast<unsigned>(lb) << 16;
          }
        }
        for (int nt = 0; nt < kTiles; ++nt) {
          const int dim = d0 + 8 * nt + g, p0 = 16 * kstep + 2 * q4;
          unsigned b[2];
          b[0] = pack_codes(vc[p0 * kCPitch + dim], vc[(p0 + 1) * kCPitch + dim]);
          b[1] = pack_codes(vc[(p0 + 8) * kCPitch + dim], vc[(p0 + 9) * kCPitch + dim]);
          mma_m16n8k16_f16_f32(part[nt], wh, b, part[nt]);
          mma_m16n8k16_f16_f32(part[nt], wl, b, part[nt]);
        }
      }
      for (int nt = 0; nt < kTiles; ++nt) {
        const int n = (d0 - 64 * warp) / 8 + nt;
        for (int x = 0; x < 4; ++x) acc[n][x] = fmaf(part[nt][x], back, acc[n][x]);
      }
    }
  }
  __syncthreads();
  for (int n = 0; n < 8; ++n)
    for (int x = 0; x < 4; ++x) {
      const int j = x < 2 ? g : g + 8, d = 64 * warp + 8 * n + 2 * q4 + (x & 1);
      if (j < G)
        a.out[(r * n_head + static_cast<int64_t>(h) * G + j) * 256 + d] = l_run[j] > 0.0f ? acc[n][x] / l_run[j] : 0.0f;
    }
}

// Raises kernel K's dynamic shared memory on the current device once; false (the error cleared)
// when the device refuses.
template <auto K>
bool raise_smem(int bytes) {
  if (core::raise_smem_once(K, bytes) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

// Launches `kernel` in passes of at most 65535 rows.
template <bool Gated = false>
void run_passes(void (*kernel)(PromptArgs, QsaAttnPools), PromptArgs a, const QsaAttnPools& pools, int64_t rows,
                int64_t n_head, cudaStream_t stream, int smem = 0) {
  LaunchShape s;
  s.block = dim3(128);
  s.smem = static_cast<size_t>(smem);
  s.stream = stream;
  for (int64_t done = 0; done < rows; done += kMaxRowsPerPass) {
    const int64_t n = rows - done < kMaxRowsPerPass ? rows - done : kMaxRowsPerPass;
    s.grid = dim3(static_cast<unsigned>(n), static_cast<unsigned>(a.n_kv));
    launch(s, kernel, a, pools);
    a.q += kMaxRowsPerPass * n_head * 256;
    a.positions += static_cast<int64_t>(kMaxRowsPerPass) * a.sel_cap;
    a.steps += kMaxRowsPerPass;
    if (Gated) {
      a.gate += kMaxRowsPerPass * n_head * 512;
      a.out16 += kMaxRowsPerPass * n_head * 256;
    } else {
      a.out += kMaxRowsPerPass * n_head * 256;
    }
  }
  qsa_check_launch("%s: %s", "qsa_prompt_attn_batch");
}

}  // namespace

template <int G, bool Gated>
bool dispatch(int fmt, const PromptArgs& a, const QsaAttnPools& pools, int64_t rows, int64_t n_head,
              cudaStream_t stream) {
  switch (fmt) {
    case 0:
      if (!raise_smem<&prompt_attn_warp_kernel<G, true, Gated>>(WarpSmem<true>::kBytes)) return false;
      run_passes<Gated>(prompt_attn_warp_kernel<G, true, Gated>, a, pools, rows, n_head, stream,
                        WarpSmem<true>::kBytes);
      return true;
    case 1:
      if (!raise_smem<&prompt_attn_warp_kernel<G, false, Gated>>(WarpSmem<false>::kBytes)) return false;
      run_passes<Gated>(prompt_attn_warp_kernel<G, false, Gated>, a, pools, rows, n_head, stream,
                        WarpSmem<false>::kBytes);
      return true;
    case 2:
      run_passes(prompt_attn_mma_kernel<G, 2>, a, pools, rows, n_head, stream);
      return true;
    case 3:
      run_passes(prompt_attn_mma_kernel<G, 3>, a, pools, rows, n_head, stream);
      return true;
    case 4:
      run_passes(prompt_attn_mma_kernel<G, 4>, a, pools, rows, n_head, stream);
      return true;
    case 7:
      run_passes(prompt_attn_mma_kernel<G, 7>, a, pools, rows, n_head, stream);
      return true;
    default:
      return false;
  }
}

TREVIK_QSA_PROMPT_INSTANCES

}  // namespace trevik::kernels::qsa_prompt
