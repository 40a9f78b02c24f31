#include <cmath>
#include <type_traits>

#include "kernels/qsa/qsa_device.h"
#include "kernels/qsa/qsa_kv_read.h"
#include "kernels/qsa/qsa_prompt_attn.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/mma.h"

namespace trevik::kernels {

namespace {

using namespace qsa_device;

constexpr int kTile = 32;  // positions per step
constexpr int kMaxRowsPerPass = 65535;

struct PromptArgs {
  const float* q;
  const int32_t* positions;
  const QsaStep* steps;
  int32_t n_kv, kv_block, sel_cap;
  float scale;
  float* out;
  const float* gate;
  __half* out16;
};

__device__ __forceinline__ float hround(float x) {
  return half_value(half_bits(x));
}

// CTA = (row, KV head), 128 threads. Fmt: the storage code of kv_value; Lo: the query also
// carries its lo half; Gated: write half(result x sigmoid(gate)) instead of the float result.
template <int G, int Fmt, bool Lo, bool Gated>
__global__ void prompt_attn_kernel(PromptArgs a, QsaAttnPools pools) {
  __shared__ float qhi[G * 256], qlo[G * 256];
  __shared__ float sc[G * kTile];
  __shared__ int64_t rows_of[kTile];
  __shared__ float m_run[G], l_run[G], corr[G];
  __shared__ float smax[16];
  __shared__ float red[4];
  constexpr int kVGroup = Fmt == 7 || Fmt == 0 ? 256 : kv_group<Fmt, true>();
  const int t = threadIdx.x, warp = t / 32, lane = t & 31, h = blockIdx.y;
  const int64_t r = blockIdx.x;
  const int n_head = a.n_kv * G;
  const float* qrow = a.q + (r * n_head + static_cast<int64_t>(h) * G) * 256;
  const KvPlanes pl = kv_planes(pools);
  // Query scaling into the range of half precision.
  float m = 0.0f;
  for (int i = t; i < G * 256; i += blockDim.x) m = fmaxf(m, fabsf(qrow[i]));
  m = warp_max(m, 32);
  if (lane == 0) red[warp] = m;
  __syncthreads();
  m = fmaxf(fmaxf(red[0], red[1]), fmaxf(red[2], red[3]));
  int e = 0;
  if (m > 0.0f && m < INFINITY) frexpf(m, &e);
  for (int i = t; i < G * 256; i += blockDim.x) {
    const float x = ldexpf(qrow[i], 14 - e);
    qhi[i] = hround(x);
    qlo[i] = Lo ? hround(x - qhi[i]) : 0.0f;
  }
  if (t < G) {
    m_run[t] = -INFINITY;
    l_run[t] = 0.0f;
  }
  const float factor = ldexpf(a.scale, e - 14);
  const int budget = a.steps[r].budget;
  float acc[G][2] = {};
  for (int base = 0; base < budget; base += kTile) {
    __syncthreads();
    if (t < kTile) {
      const int i = base + t;
      rows_of[t] = i < budget
                       ? pool_row(pools.block_table, a.positions[r * a.sel_cap + i], h, a.n_kv, a.kv_block)
                       : -1;
    }
    __syncthreads();
    // Scores: lane l takes dimensions 8l .. 8l + 7, inside one scale group.
    for (int i = warp; i < kTile; i += 4) {
      const int64_t row = rows_of[i];
      if (row < 0) {
        if (lane < G) sc[lane * kTile + i] = -INFINITY;
        continue;
      }
      float code[8], gscale = 1.0f;
      for (int k = 0; k < 8; ++k) {
        if constexpr (Fmt == 0)
          code[k] = kv_value<0, false>(pl, row, 8 * lane + k);
        else
          kv_code<Fmt, false>(pl, row, 8 * lane + k, code[k], gscale);
      }
      for (int j = 0; j < G; ++j) {
        float hi = 0.0f, lo = 0.0f;
        for (int k = 0; k < 8; ++k) {
          hi = fmaf(qhi[j * 256 + 8 * lane + k], code[k], hi);
          lo = fmaf(qlo[j * 256 + 8 * lane + k], code[k], lo);
        }
        float s = (hi + lo) * gscale;
        for (int bit = 16; bit >= 1; bit >>= 1) s += __shfl_xor_sync(kFull, s, bit);
        if (lane == 0) sc[j * kTile + i] = s * factor;
      }
    }
    // The largest V scale of each group over the tile's positions.
    if constexpr (Fmt != 0 && Fmt != 7) {
      if (t < 256 / kVGroup) {
        float mx = 0.0f;
        for (int i = 0; i < kTile; ++i) {
          if (rows_of[i] < 0) continue;
          float c, s;
          kv_code<Fmt, true>(pl, rows_of[i], t * kVGroup, c, s);
          mx = fmaxf(mx, fabsf(s));
        }
        smax[t] = mx;
      }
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
    // Weighted V: thread t owns dimensions 2t and 2t + 1 (one scale group).
    for (int j = 0; j < G; ++j) acc[j][0] *= corr[j], acc[j][1] *= corr[j];
    const float gmax = Fmt != 0 && Fmt != 7 ? smax[(2 * t) / kVGroup] : 1.0f;
    for (int i = 0; i < kTile; ++i) {
      const int64_t row = rows_of[i];
      if (row < 0) continue;
      float code[2], vs = 1.0f;
      for (int k = 0; k < 2; ++k) {
        if constexpr (Fmt == 0 || Fmt == 7)
          code[k] = hround(kv_value<Fmt, true>(pl, row, 2 * t + k));
        else
          kv_code<Fmt, true>(pl, row, 2 * t + k, code[k], vs);
      }
      for (int j = 0; j < G; ++j) {
        const float p = sc[j * kTile + i];
        if (Fmt == 0) {
          const float w = hround(p);
          acc[j][0] = fmaf(w, code[0], acc[j][0]);
          acc[j][1] = fmaf(w, code[1], acc[j][1]);
          continue;
        }
        const float w = gmax > 0.0f ? p * vs * 16384.0f / gmax : 0.0f;
        const float whi = hround(w), wlo = hround(w - whi);
        const float back = gmax * 0x1p-14f;
        acc[j][0] = fmaf((whi * code[0] + wlo * code[0]), back, acc[j][0]);
        acc[j][1] = fmaf((whi * code[1] + wlo * code[1]), back, acc[j][1]);
      }
    }
  }
  __syncthreads();
  for (int j = 0; j < G; ++j) {
    const int64_t at = (r * n_head + static_cast<int64_t>(h) * G + j) * 256 + 2 * t;
    for (int k = 0; k < 2; ++k) {
      const float res = l_run[j] > 0.0f ? acc[j][k] / l_run[j] : 0.0f;
      if constexpr (Gated) {
        const float g = a.gate[(r * n_head + static_cast<int64_t>(h) * G + j) * 512 + 256 + 2 * t + k];
        a.out16[at + k] = __float2half_rn(res * (1.0f / (1.0f + expf(-g))));
      } else {
        a.out[at + k] = res;
      }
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
  float m = 0.0f;
  for (int i = t; i < G * 256; i += blockDim.x) m = fmaxf(m, fabsf(qrow[i]));
  m = warp_max(m, 32);
  if (lane == 0) red[warp] = m;
  __syncthreads();
  m = fmaxf(fmaxf(red[0], red[1]), fmaxf(red[2], red[3]));
  int e = 0;
  if (m > 0.0f && m < INFINITY) frexpf(m, &e);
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

int group_size() {
  return qsa_attn_moe_copy() ? 8 : 12;
}

// Launches `kernel` in passes of at most 65535 rows.
template <bool Gated = false>
void run_passes(void (*kernel)(PromptArgs, QsaAttnPools), PromptArgs a, const QsaAttnPools& pools, int64_t rows,
                int64_t n_head, cudaStream_t stream) {
  LaunchShape s;
  s.block = dim3(128);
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

// The storage code of the pools (kv_value's numbering), -1 when a required plane is missing.
int prompt_format(const QsaAttnPools& p) {
  if (p.k8v5_k) return p.k8v5_v ? 7 : -1;
  if (p.k4) return p.v4 ? (p.fp4 ? 4 : 2) : -1;
  if (!p.k8) return p.k16 && p.v16 ? 0 : -1;
  if (p.v4) return p.k8_scale ? 3 : -1;
  return p.v8 && p.k8_scale && p.v8_scale ? 1 : -1;
}

bool usable(const QsaAttnPools* pools, const int32_t* positions, const QsaStep* steps, int64_t sel_cap,
            const QsaShapes& s) {
  if (s.head_dim != 256 || s.n_head != group_size() * s.n_head_kv || sel_cap <= 0 || !positions || !steps ||
      !pools->block_table)
    return false;
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return device >= 0 && device < 64;
}

template <int G, bool Gated>
bool dispatch(int fmt, const PromptArgs& a, const QsaAttnPools& pools, int64_t rows, int64_t n_head,
              cudaStream_t stream) {
  switch (fmt) {
    case 0:
      run_passes<Gated>(prompt_attn_kernel<G, 0, false, Gated>, a, pools, rows, n_head, stream);
      return true;
    case 1:
      run_passes<Gated>(prompt_attn_kernel<G, 1, false, Gated>, a, pools, rows, n_head, stream);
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

}  // namespace

bool qsa_prompt_attn_batch(const float* q, const QsaAttnPools* pools, const int32_t* positions,
                           const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* out,
                           int64_t rows, cudaStream_t stream) {
  if (rows <= 0) return true;
  const QsaShapes& s = *shapes;
  if (!usable(pools, positions, steps, sel_cap, s)) return false;
  const int fmt = prompt_format(*pools);
  const PromptArgs a{q,
                     positions,
                     steps,
                     static_cast<int32_t>(s.n_head_kv),
                     static_cast<int32_t>(s.kv_block),
                     static_cast<int32_t>(sel_cap),
                     0.0625f * 1.4426950408889634f,
                     out,
                     nullptr,
                     nullptr};
  return group_size() == 8 ? dispatch<8, false>(fmt, a, *pools, rows, s.n_head, stream)
                           : dispatch<12, false>(fmt, a, *pools, rows, s.n_head, stream);
}

bool qsa_prompt_attn_batch_warp(const float* q, const QsaAttnPools* pools, const int32_t* positions,
                                const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes,
                                const float* gate, __half* out16, int64_t rows, cudaStream_t stream) {
  if (rows <= 0) return true;
  const QsaShapes& s = *shapes;
  if (!usable(pools, positions, steps, sel_cap, s) || pools->k4 || pools->v4 || pools->k8v5_k) return false;
  const int fmt = prompt_format(*pools);
  if (fmt != 0 && fmt != 1) return false;
  const PromptArgs a{q,
                     positions,
                     steps,
                     static_cast<int32_t>(s.n_head_kv),
                     static_cast<int32_t>(s.kv_block),
                     static_cast<int32_t>(sel_cap),
                     0.0625f * 1.4426950408889634f,
                     nullptr,
                     gate,
                     out16};
  return group_size() == 8 ? dispatch<8, true>(fmt, a, *pools, rows, s.n_head, stream)
                           : dispatch<12, true>(fmt, a, *pools, rows, s.n_head, stream);
}

}  // namespace trevik::kernels
