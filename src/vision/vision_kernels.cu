#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cmath>
#include <cstdint>

#include "trevik/kernels/launch.h"
#include "trevik/kernels/mma.h"
#include "vision/vision_kernels.h"

namespace trevik::vision {
namespace {

using kernels::launch;
using kernels::LaunchShape;
using u64 = unsigned long long;

constexpr int kHeads = 16;
constexpr float kSqrt2OverPi = 0.79788458f;
constexpr float kInvSqrt2 = 0.70710677f;

__device__ __forceinline__ u64 thread_index() {
  return static_cast<u64>(blockIdx.x) * blockDim.x + threadIdx.x;
}

__device__ __forceinline__ float gelu_tanh(float v) {
  const float inner =
      __fmul_rn(__fmul_rn(kSqrt2OverPi, v), __fadd_rn(1.0f, __fmul_rn(0.044715f, __fmul_rn(v, v))));
  return __fmul_rn(__fmul_rn(0.5f, v), __fadd_rn(1.0f, tanhf(inner)));
}

__device__ __forceinline__ float bf16_round(float v) {
  return __bfloat162float(__float2bfloat16_rn(v));
}

// A butterfly sum over the warp (distances 16, 8, 4, 2, 1).
__device__ __forceinline__ float warp_sum(float v) {
  for (int o = 16; o > 0; o >>= 1) v = __fadd_rn(v, __shfl_xor_sync(0xffffffffu, v, o));
  return v;
}

__device__ __forceinline__ float inv_root(float mean_square, float eps) {
  return __frcp_rn(__fsqrt_rn(__fadd_rn(mean_square, eps)));
}

// --- element-wise epilogues ---

__global__ void bias_copy_k(const float* y, const float* bias, float* out, u64 n, int width) {
  const u64 i = thread_index();
  if (i >= n) return;
  out[i] = __fadd_rn(y[i], bias[i % width]);
}

__global__ void bias_copy_lines_k(const float* y, const float* bias, const float* line_row, float* out, u64 n,
                                  int width, int cols) {
  const u64 i = thread_index();
  if (i >= n) return;
  const u64 row = i / width, line = row / (cols + 1), place = row % (cols + 1);
  const int c = static_cast<int>(i % width);
  if (place == static_cast<u64>(cols))
    out[i] = line_row[c];
  else
    out[i] = __fadd_rn(y[(line * cols + place) * width + c], bias[c]);
}

__global__ void bias_residual_k(float* x, const float* y, const float* bias, u64 n, int width) {
  const u64 i = thread_index();
  if (i >= n) return;
  x[i] = __fadd_rn(x[i], __fadd_rn(y[i], bias[i % width]));
}

__global__ void bias_scale_residual_k(float* x, const float* y, const float* bias, const float* scale, u64 n,
                                      int width) {
  const u64 i = thread_index();
  if (i >= n) return;
  const int c = static_cast<int>(i % width);
  x[i] = fmaf(scale[c], __fadd_rn(y[i], bias[c]), x[i]);
}

__global__ void bias_gelu_k(const float* y, const float* bias, bf16* out, u64 n, int width) {
  const u64 i = thread_index();
  if (i >= n) return;
  out[i] = __float2bfloat16_rn(gelu_tanh(__fadd_rn(y[i], bias[i % width])));
}

__global__ void bias_gelu_erf_k(const float* y, const float* bias, bf16* out, u64 n, int width) {
  const u64 i = thread_index();
  if (i >= n) return;
  const float v = __fadd_rn(y[i], bias[i % width]);
  out[i] = __float2bfloat16_rn(__fmul_rn(__fmul_rn(0.5f, v), __fadd_rn(1.0f, erff(__fmul_rn(v, kInvSqrt2)))));
}

__global__ void gelu_gate_k(const float* y, bf16* out, u64 n, int width) {
  const u64 i = thread_index();
  if (i >= n) return;
  const u64 r = i / width, c = i % width;
  const float g = y[r * 2 * width + c], u = y[r * 2 * width + width + c];
  out[i] = __float2bfloat16_rn(__fmul_rn(gelu_tanh(g), u));
}

__global__ void to_bf16_k(const float* in, bf16* out, u64 n) {
  const u64 i = thread_index();
  if (i >= n) return;
  out[i] = __float2bfloat16_rn(in[i]);
}

// --- row norms: one warp a row, four rows a block ---

template <int W, bool InPlace>
__global__ void layernorm_k(float* x, const float* w, const float* b, bf16* out, int rows, float eps) {
  constexpr int kPer = W / 32;
  const int lane = threadIdx.x & 31;
  const int r = blockIdx.x * 4 + (threadIdx.x >> 5);
  if (r >= rows) return;
  float* row = x + static_cast<u64>(r) * W;
  float v[kPer];
  float s = 0.0f;
  for (int j = 0; j < kPer; ++j) {
    v[j] = row[lane + 32 * j];
    s = __fadd_rn(s, v[j]);
  }
  const float mean = __fdiv_rn(warp_sum(s), static_cast<float>(W));
  float q = 0.0f;
  for (int j = 0; j < kPer; ++j) {
    const float d = __fsub_rn(v[j], mean);
    q = __fadd_rn(q, __fmul_rn(d, d));
  }
  const float inv = inv_root(__fdiv_rn(warp_sum(q), static_cast<float>(W)), eps);
  for (int j = 0; j < kPer; ++j) {
    const int c = lane + 32 * j;
    const float value = __fadd_rn(__fmul_rn(w[c], __fmul_rn(__fsub_rn(v[j], mean), inv)), b[c]);
    if (InPlace)
      row[c] = value;
    else
      out[static_cast<u64>(r) * W + c] = __float2bfloat16_rn(value);
  }
}

constexpr int kNormWidth = 1152;

__global__ void rmsnorm_k(const float* x, const float* w, bf16* out, int rows, float eps) {
  constexpr int kPer = kNormWidth / 32;
  const int lane = threadIdx.x & 31;
  const int r = blockIdx.x * 4 + (threadIdx.x >> 5);
  if (r >= rows) return;
  const float* row = x + static_cast<u64>(r) * kNormWidth;
  float v[kPer];
  float s = 0.0f;
  for (int j = 0; j < kPer; ++j) {
    v[j] = row[lane + 32 * j];
    s = __fadd_rn(s, __fmul_rn(v[j], v[j]));
  }
  const float inv = inv_root(__fdiv_rn(warp_sum(s), static_cast<float>(kNormWidth)), eps);
  for (int j = 0; j < kPer; ++j) {
    const int c = lane + 32 * j;
    out[static_cast<u64>(r) * kNormWidth + c] = __float2bfloat16_rn(__fmul_rn(__fmul_rn(inv, v[j]), w[c]));
  }
}

__global__ void norm_residual_k(float* x, const float* y, const float* w, int rows, float eps) {
  constexpr int kPer = kNormWidth / 32;
  const int lane = threadIdx.x & 31;
  const int r = blockIdx.x * 4 + (threadIdx.x >> 5);
  if (r >= rows) return;
  const float* yr = y + static_cast<u64>(r) * kNormWidth;
  float* xr = x + static_cast<u64>(r) * kNormWidth;
  float v[kPer];
  float s = 0.0f;
  for (int j = 0; j < kPer; ++j) {
    v[j] = yr[lane + 32 * j];
    s = __fadd_rn(s, __fmul_rn(v[j], v[j]));
  }
  const float inv = inv_root(__fdiv_rn(warp_sum(s), static_cast<float>(kNormWidth)), eps);
  for (int j = 0; j < kPer; ++j) {
    const int c = lane + 32 * j;
    xr[c] = fmaf(__fmul_rn(inv, v[j]), w[c], xr[c]);
  }
}

// --- query/key/value epilogues into head-major buffers [16][n][P] ---

constexpr int kWide = 1152, kHead72 = 72, kPad80 = 80;
constexpr int kNarrow = 1024, kHead64 = 64;

__device__ __forceinline__ u64 head_at(int h, u64 t, u64 n, int d, int P) {
  return (static_cast<u64>(h) * n + t) * P + d;
}

__device__ __forceinline__ void rotate(float x1, float x2, const float* pair, float& o1, float& o2) {
  const float c = pair[0], s = pair[1];
  o1 = __fsub_rn(__fmul_rn(x1, c), __fmul_rn(x2, s));
  o2 = __fadd_rn(__fmul_rn(x1, s), __fmul_rn(x2, c));
}

__device__ __forceinline__ void values_72(const float* yr, const float* bias, fp16* v, u64 t, u64 n) {
  for (int c = threadIdx.x; c < kWide; c += blockDim.x)
    v[head_at(c / kHead72, t, n, c % kHead72, kPad80)] =
        __float2half_rn(__fadd_rn(yr[2 * kWide + c], bias[2 * kWide + c]));
}

__global__ void qkv_plain_k(const float* y, const float* bias, fp16* q, fp16* k, fp16* v, int n) {
  const u64 t = blockIdx.x;
  const float* yr = y + t * 3 * kWide;
  for (int c = threadIdx.x; c < kWide; c += blockDim.x) {
    const u64 at = head_at(c / kHead72, t, n, c % kHead72, kPad80);
    q[at] = __float2half_rn(__fadd_rn(yr[c], bias[c]));
    k[at] = __float2half_rn(__fadd_rn(yr[kWide + c], bias[kWide + c]));
  }
  values_72(yr, bias, v, t, n);
}

__global__ void qkv_epilogue_k(const float* y, const float* bias, const float* rope, fp16* q, fp16* k,
                               fp16* v, int n) {
  const u64 t = blockIdx.x;
  const float* yr = y + t * 3 * kWide;
  const float* table = rope + t * kRopePairs * 2;
  for (int u = threadIdx.x; u < kWide; u += blockDim.x) {
    const bool key = u >= kWide / 2;
    const int m = key ? u - kWide / 2 : u;
    const int h = m / 36, j = m % 36;
    const int a = h * kHead72 + j + (key ? kWide : 0);
    float o1, o2;
    rotate(__fadd_rn(yr[a], bias[a]), __fadd_rn(yr[a + 36], bias[a + 36]), table + 2 * j, o1, o2);
    fp16* dst = key ? k : q;
    dst[head_at(h, t, n, j, kPad80)] = __float2half_rn(o1);
    dst[head_at(h, t, n, j + 36, kPad80)] = __float2half_rn(o2);
  }
  values_72(yr, bias, v, t, n);
}

__global__ void qkv_axial_k(const float* y, const float* bias, const float* rope, fp16* q, fp16* k, fp16* v,
                            int n, int first) {
  const float* yr = y + static_cast<u64>(blockIdx.x) * 3 * kNarrow;
  const u64 t = static_cast<u64>(first) + blockIdx.x;
  const float* table = rope + t * kRopeAxialPairs * 2;
  for (int u = threadIdx.x; u < kNarrow; u += blockDim.x) {
    const int h = (u / 32) % kHeads, j = u % 32;
    float o1, o2;
    rotate(__fadd_rn(yr[2 * u], bias[2 * u]), __fadd_rn(yr[2 * u + 1], bias[2 * u + 1]), table + 2 * j, o1,
           o2);
    fp16* dst = u < kNarrow / 2 ? q : k;
    dst[head_at(h, t, n, 2 * j, kHead64)] = __float2half_rn(o1);
    dst[head_at(h, t, n, 2 * j + 1, kHead64)] = __float2half_rn(o2);
  }
  for (int c = threadIdx.x; c < kNarrow; c += blockDim.x)
    v[head_at(c / kHead64, t, n, c % kHead64, kHead64)] =
        __float2half_rn(__fadd_rn(yr[2 * kNarrow + c], bias[2 * kNarrow + c]));
}

__global__ void qkv_normed_k(const float* y, const float* q_norm, const float* k_norm, const float* rope,
                             fp16* q, fp16* k, fp16* v, int n, float eps) {
  __shared__ float z_all[8][kHead72];
  const u64 t = blockIdx.x;
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  const float* yr = y + t * 3 * kWide;
  const float* table = rope + t * kRopePairs * 2;
  float* z = z_all[warp];
  for (int slot = warp; slot < 3 * kHeads; slot += 8) {
    const int part = slot / kHeads, h = slot % kHeads;
    const float* x = yr + part * kWide + h * kHead72;
    float s = 0.0f;
    for (int d = lane; d < kHead72; d += 32) s = __fadd_rn(s, __fmul_rn(x[d], x[d]));
    const float inv = inv_root(__fdiv_rn(warp_sum(s), static_cast<float>(kHead72)), eps);
    if (part == 2) {
      for (int d = lane; d < kHead72; d += 32)
        v[head_at(h, t, n, d, kPad80)] = __float2half_rn(__fmul_rn(inv, x[d]));
      continue;
    }
    const float* w = part == 0 ? q_norm : k_norm;
    for (int d = lane; d < kHead72; d += 32) z[d] = __fmul_rn(__fmul_rn(inv, x[d]), w[d]);
    __syncwarp();
    fp16* dst = part == 0 ? q : k;
    for (int d = lane; d < kHead72; d += 32) {
      const bool second = d >= 36;
      const int e = second ? d - 36 : d;
      const int j = (second ? 18 : 0) + e % 18;
      const float c = table[2 * j], sn = table[2 * j + 1];
      const float o = e < 18 ? __fsub_rn(__fmul_rn(c, z[d]), __fmul_rn(sn, z[d + 18]))
                             : __fadd_rn(__fmul_rn(c, z[d]), __fmul_rn(sn, z[d - 18]));
      dst[head_at(h, t, n, d, kPad80)] = __float2half_rn(o);
    }
    __syncwarp();
  }
}

// --- attention: 64 query rows of one head a block, 16 a warp, 64-key tiles ---

__device__ __forceinline__ unsigned ld_pair(const uint16_t* p) {
  return static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 16);
}
__device__ __forceinline__ unsigned pack_halves(float lo, float hi) {
  return static_cast<unsigned>(__half_as_ushort(__float2half_rn(lo))) |
         (static_cast<unsigned>(__half_as_ushort(__float2half_rn(hi))) << 16);
}

template <int D, int P>
__global__ void attention_k(const fp16* q, const fp16* k, const fp16* v, bf16* out, int n, int row0, int row1,
                            float scale) {
  constexpr int kLd = P + 8;
  constexpr int kColTiles = D / 8;
  __shared__ uint16_t qs[64 * kLd];
  __shared__ uint16_t ks[64 * kLd];
  __shared__ uint16_t vs[64 * kLd];
  const int h = blockIdx.y;
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  const int g = lane >> 2, tq = lane & 3;
  const int base = row0 + 64 * static_cast<int>(blockIdx.x);
  const u64 head = static_cast<u64>(h) * n;
  const uint16_t* qb = reinterpret_cast<const uint16_t*>(q);
  const uint16_t* kb = reinterpret_cast<const uint16_t*>(k);
  const uint16_t* vb = reinterpret_cast<const uint16_t*>(v);

  for (int i = threadIdx.x; i < 64 * P; i += blockDim.x) {
    const int r = i / P, d = i % P;
    const int row = base + r;
    qs[r * kLd + d] = row < row1 ? qb[(head + row) * P + d] : uint16_t{0};
  }

  float acc[kColTiles][4];
  for (int j = 0; j < kColTiles; ++j) acc[j][0] = acc[j][1] = acc[j][2] = acc[j][3] = 0.0f;
  float m_r[2] = {-INFINITY, -INFINITY}, l_r[2] = {0.0f, 0.0f};

  for (int k0 = 0; k0 < n; k0 += 64) {
    __syncthreads();
    for (int i = threadIdx.x; i < 64 * P; i += blockDim.x) {
      const int r = i / P, d = i % P;
      const bool in = k0 + r < n;
      ks[r * kLd + d] = in ? kb[(head + k0 + r) * P + d] : uint16_t{0};
      vs[r * kLd + d] = in ? vb[(head + k0 + r) * P + d] : uint16_t{0};
    }
    __syncthreads();

    float c[8][4];
    for (int nt = 0; nt < 8; ++nt) c[nt][0] = c[nt][1] = c[nt][2] = c[nt][3] = 0.0f;
    for (int kk = 0; kk < P; kk += 16) {
      const uint16_t* qa = qs + (16 * warp + g) * kLd + kk + 2 * tq;
      const unsigned a[4] = {ld_pair(qa), ld_pair(qa + 8 * kLd), ld_pair(qa + 8), ld_pair(qa + 8 * kLd + 8)};
      for (int nt = 0; nt < 8; ++nt) {
        const uint16_t* kr = ks + (8 * nt + g) * kLd + kk + 2 * tq;
        const unsigned b[2] = {ld_pair(kr), ld_pair(kr + 8)};
        kernels::mma_m16n8k16_f16_f32(c[nt], a, b, c[nt]);
      }
    }

    unsigned pa[8][2];
    float alpha[2];
    for (int hr = 0; hr < 2; ++hr) {
      float s[16];
      float mb = -INFINITY;
      for (int nt = 0; nt < 8; ++nt)
        for (int e = 0; e < 2; ++e) {
          const int key = k0 + 8 * nt + 2 * tq + e;
          const float sv = key < n ? __fmul_rn(c[nt][2 * hr + e], scale) : -INFINITY;
          s[2 * nt + e] = sv;
          mb = fmaxf(mb, sv);
        }
      mb = fmaxf(mb, __shfl_xor_sync(0xffffffffu, mb, 1));
      mb = fmaxf(mb, __shfl_xor_sync(0xffffffffu, mb, 2));
      const float m_new = fmaxf(m_r[hr], mb);
      alpha[hr] = exp2f(__fsub_rn(m_r[hr], m_new));
      float sum = 0.0f;
      for (int nt = 0; nt < 8; ++nt) {
        const float p0 = exp2f(__fsub_rn(s[2 * nt], m_new)), p1 = exp2f(__fsub_rn(s[2 * nt + 1], m_new));
        sum = __fadd_rn(__fadd_rn(sum, p0), p1);
        pa[nt][hr] = pack_halves(p0, p1);
      }
      l_r[hr] = __fadd_rn(__fmul_rn(l_r[hr], alpha[hr]), sum);
      m_r[hr] = m_new;
    }
    for (int j = 0; j < kColTiles; ++j) {
      acc[j][0] = __fmul_rn(acc[j][0], alpha[0]);
      acc[j][1] = __fmul_rn(acc[j][1], alpha[0]);
      acc[j][2] = __fmul_rn(acc[j][2], alpha[1]);
      acc[j][3] = __fmul_rn(acc[j][3], alpha[1]);
    }
    for (int kk = 0; kk < 4; ++kk) {
      const unsigned a[4] = {pa[2 * kk][0], pa[2 * kk][1], pa[2 * kk + 1][0], pa[2 * kk + 1][1]};
      const uint16_t* v0 = vs + (16 * kk + 2 * tq) * kLd + g;
      for (int j = 0; j < kColTiles; ++j) {
        const uint16_t* vc = v0 + 8 * j;
        const unsigned b[2] = {
            static_cast<unsigned>(vc[0]) | (static_cast<unsigned>(vc[kLd]) << 16),
            static_cast<unsigned>(vc[8 * kLd]) | (static_cast<unsigned>(vc[9 * kLd]) << 16)};
        kernels::mma_m16n8k16_f16_f32(acc[j], a, b, acc[j]);
      }
    }
  }

  for (int hr = 0; hr < 2; ++hr) {
    float l = l_r[hr];
    l = __fadd_rn(l, __shfl_xor_sync(0xffffffffu, l, 1));
    l = __fadd_rn(l, __shfl_xor_sync(0xffffffffu, l, 2));
    const int row = base + 16 * warp + g + 8 * hr;
    if (row >= row1) continue;
    const float inv = __frcp_rn(l);
    bf16* o = out + static_cast<u64>(row - row0) * kHeads * D + h * D;
    for (int j = 0; j < kColTiles; ++j) {
      o[8 * j + 2 * tq] = __float2bfloat16_rn(__fmul_rn(acc[j][2 * hr], inv));
      o[8 * j + 2 * tq + 1] = __float2bfloat16_rn(__fmul_rn(acc[j][2 * hr + 1], inv));
    }
  }
}

// --- patches, positions and pooling ---

__global__ void patch_rows_k(const unsigned char* rgb, int width_px, int height_px, int gw, int p,
                             PixelNorm norm, bf16* out, int first) {
  const int kpatch = first + static_cast<int>(blockIdx.x);
  const PatchPos at = merge_order_pos(kpatch, gw);
  const int values = 3 * p * p;
  bf16* row = out + static_cast<u64>(blockIdx.x) * values;
  for (int e = threadIdx.x; e < values; e += blockDim.x) {
    const int ch = e / (p * p), dy = (e / p) % p, dx = e % p;
    const int px = at.x * p + dx, py = at.y * p + dy;
    const float v = px >= width_px || py >= height_px
                        ? -1.0f
                        : static_cast<float>(rgb[(static_cast<u64>(py) * width_px + px) * 3 + ch]);
    const float a = __fdiv_rn(__fsub_rn(__fdiv_rn(v, 255.0f), norm.trip_mean[ch]), norm.trip_std[ch]);
    const float a2 =
        __fadd_rn(__fmul_rn(bf16_round(a), bf16_round(norm.trip_std[ch])), bf16_round(norm.trip_mean[ch]));
    row[e] = __float2bfloat16_rn(__fdiv_rn(__fsub_rn(a2, norm.mean[ch]), norm.std[ch]));
  }
}

__global__ void pool_patch_rows_k(const unsigned char* rgb, int width_px, int gw, int kp, bf16* out) {
  const PatchPos at = pooled_order_pos(static_cast<int>(blockIdx.x), gw, kp);
  bf16* row = out + static_cast<u64>(blockIdx.x) * 768;
  for (int e = threadIdx.x; e < 768; e += blockDim.x) {
    const int ch = e / 256, dy = (e / 16) % 16, dx = e % 16;
    const float v =
        static_cast<float>(rgb[(static_cast<u64>(at.y * 16 + dy) * width_px + at.x * 16 + dx) * 3 + ch]);
    row[e] = __float2bfloat16_rn(__fmul_rn(2.0f, __fsub_rn(__fmul_rn(v, 0.0039215689f), 0.5f)));
  }
}

__device__ __forceinline__ float bilinear(const float* pos, int side, int width, int c, int y0, int y1,
                                          int x0, int x1, float wy, float wx) {
  const float t00 = pos[(static_cast<u64>(y0) * side + x0) * width + c];
  const float t01 = pos[(static_cast<u64>(y0) * side + x1) * width + c];
  const float t10 = pos[(static_cast<u64>(y1) * side + x0) * width + c];
  const float t11 = pos[(static_cast<u64>(y1) * side + x1) * width + c];
  const float top = __fadd_rn(__fmul_rn(__fsub_rn(1.0f, wx), t00), __fmul_rn(wx, t01));
  const float bottom = __fadd_rn(__fmul_rn(__fsub_rn(1.0f, wx), t10), __fmul_rn(wx, t11));
  return __fadd_rn(__fmul_rn(__fsub_rn(1.0f, wy), top), __fmul_rn(wy, bottom));
}

// Corner-aligned sampling of a 48-entry axis for a grid of g patches.
__device__ __forceinline__ void corner_axis(int x, int g, int& i0, int& i1, float& w) {
  const float step =
      g >= 2 ? __fdiv_rn(static_cast<float>(g - 1), 47.0f) : __fdiv_rn(static_cast<float>(g), 48.0f);
  const float f = __fdiv_rn(static_cast<float>(x), step);
  const int fl = static_cast<int>(floorf(f));
  i0 = min(max(fl, 0), 47);
  i1 = min(max(fl, -1), 46) + 1;
  w = fminf(fmaxf(__fsub_rn(f, static_cast<float>(i0)), 0.0f), 1.0f);
}

__global__ void embed_finish_k(float* x, const float* bias, const float* pos, int gw, int gh) {
  const PatchPos at = merge_order_pos(static_cast<int>(blockIdx.x), gw);
  int x0, x1, y0, y1;
  float wx, wy;
  corner_axis(at.x, gw, x0, x1, wx);
  corner_axis(at.y, gh, y0, y1, wy);
  float* row = x + static_cast<u64>(blockIdx.x) * kWide;
  for (int c = threadIdx.x; c < kWide; c += blockDim.x)
    row[c] = __fadd_rn(row[c], __fadd_rn(bias[c], bilinear(pos, 48, kWide, c, y0, y1, x0, x1, wy, wx)));
}

// Half-pixel-centre sampling of a side-entry axis; s = 0 means no resampling.
__device__ __forceinline__ void centre_axis(int x, float s, int side, int& i0, int& i1, float& w) {
  if (s == 0.0f) {
    i0 = i1 = x;
    w = 0.0f;
    return;
  }
  const float f = fmaxf(__fsub_rn(__fmul_rn(s, __fadd_rn(static_cast<float>(x), 0.5f)), 0.5f), 0.0f);
  const int fl = static_cast<int>(floorf(f));
  i0 = min(fl, side - 1);
  i1 = fl < side - 1 ? i0 + 1 : i0;
  w = fminf(fmaxf(__fsub_rn(f, static_cast<float>(i0)), 0.0f), 1.0f);
}

__global__ void embed_finish_interp_k(float* x, const float* bias, const float* pos, int gw, int side,
                                      float sx, float sy) {
  const PatchPos at = merge_order_pos(static_cast<int>(blockIdx.x), gw);
  int x0, x1, y0, y1;
  float wx, wy;
  centre_axis(at.x, sx, side, x0, x1, wx);
  centre_axis(at.y, sy, side, y0, y1, wy);
  float* row = x + static_cast<u64>(blockIdx.x) * kWide;
  for (int c = threadIdx.x; c < kWide; c += blockDim.x)
    row[c] = __fadd_rn(row[c], __fadd_rn(bias[c], bilinear(pos, side, kWide, c, y0, y1, x0, x1, wy, wx)));
}

__device__ __forceinline__ void tent_axis(int x, int g, int side, int& i0, int& i1, float& w0, float& w1) {
  const float f =
      __fsub_rn(__fdiv_rn(__fmul_rn(__fadd_rn(static_cast<float>(x), 0.5f), static_cast<float>(side)),
                          static_cast<float>(g)),
                0.5f);
  const float f0 = floorf(f);
  const float d = __fsub_rn(f, f0);
  w0 = fmaxf(__fsub_rn(1.0f, fabsf(d)), 0.0f);
  w1 = fmaxf(__fsub_rn(1.0f, fabsf(__fsub_rn(d, 1.0f))), 0.0f);
  const int i = static_cast<int>(f0);
  i0 = min(max(i, 0), side - 1);
  i1 = min(max(i + 1, 0), side - 1);
}

__global__ void embed_cls_k(float* x, const float* cls, const float* pos, int gw, int gh, int side,
                            int width) {
  float* row = x + static_cast<u64>(blockIdx.x) * width;
  if (blockIdx.x == 0) {
    for (int c = threadIdx.x; c < width; c += blockDim.x) row[c] = cls[c];
    return;
  }
  (void)gh;
  const PatchPos at = merge_order_pos(static_cast<int>(blockIdx.x) - 1, gw);
  int x0, x1, y0, y1;
  float w0x, w1x, w0y, w1y;
  tent_axis(at.x, gw, side, x0, x1, w0x, w1x);
  tent_axis(at.y, gh, side, y0, y1, w0y, w1y);
  const auto T = [&](int i, int j, int c) { return pos[(static_cast<u64>(i) * side + j) * width + c]; };
  for (int c = threadIdx.x; c < width; c += blockDim.x) {
    float s = __fmul_rn(__fmul_rn(w0y, w0x), T(y0, x0, c));
    s = __fadd_rn(s, __fmul_rn(__fmul_rn(w0y, w1x), T(y0, x1, c)));
    s = __fadd_rn(s, __fmul_rn(__fmul_rn(w1y, w0x), T(y1, x0, c)));
    s = __fadd_rn(s, __fmul_rn(__fmul_rn(w1y, w1x), T(y1, x1, c)));
    row[c] = __fadd_rn(row[c], s);
  }
}

__global__ void pool_embed_k(float* x, const float* pos, int gw, int kp, int side) {
  const PatchPos at = pooled_order_pos(static_cast<int>(blockIdx.x), gw, kp);
  float* row = x + static_cast<u64>(blockIdx.x) * kWide;
  const float* px = pos + static_cast<u64>(at.x) * kWide;
  const float* py = pos + static_cast<u64>(side + at.y) * kWide;
  for (int c = threadIdx.x; c < kWide; c += blockDim.x) row[c] = __fadd_rn(row[c], __fadd_rn(px[c], py[c]));
}

__device__ __forceinline__ void put_pair(float* table, float angle) {
  float s, c;
  sincosf(angle, &s, &c);
  table[0] = c;
  table[1] = s;
}

__global__ void rope_table_k(float* table, int n, int gw) {
  const int t = static_cast<int>(thread_index());
  if (t >= n) return;
  const PatchPos at = merge_order_pos(t, gw);
  float* row = table + static_cast<u64>(t) * kRopePairs * 2;
  float a = static_cast<float>(at.y);
  for (int j = 0; j < kRopePairs; ++j) {
    if (j == 18) a = static_cast<float>(at.x);
    put_pair(row + 2 * j, a);
    a = __fmul_rn(a, 0.59948426f);
  }
}

__global__ void rope_axial_k(float* table, int n, int gw) {
  const int t = static_cast<int>(thread_index());
  if (t >= n) return;
  PatchPos at{-1, -1};
  if (t >= 1) at = merge_order_pos(t - 1, gw);
  float* row = table + static_cast<u64>(t) * kRopeAxialPairs * 2;
  for (int j = 0; j < kRopeAxialPairs; ++j) {
    const int e = 2 * (j % 16);
    const float f = __frcp_rn(powf(10000.0f, __fdiv_rn(static_cast<float>(e), 32.0f)));
    const float q = static_cast<float>(j < 16 ? at.x + 1 : at.y + 1);
    put_pair(row + 2 * j, __fmul_rn(f, q));
  }
}

__global__ void rope_pool_k(float* table, int n, int gw, int kp, float theta) {
  const int t = static_cast<int>(thread_index());
  if (t >= n) return;
  const PatchPos at = pooled_order_pos(t, gw, kp);
  float* row = table + static_cast<u64>(t) * kRopePairs * 2;
  for (int j = 0; j < kRopePairs; ++j) {
    const int e = j < 18 ? 2 * j : 2 * j - 36;
    const float f = __frcp_rn(powf(theta, __fdiv_rn(static_cast<float>(e), 36.0f)));
    const float q = static_cast<float>(j < 18 ? at.x : at.y);
    put_pair(row + 2 * j, __fmul_rn(f, q));
  }
}

__global__ void pool_finish_k(const float* x, const float* std_bias, const float* std_scale, bf16* out,
                              int tokens, int kp, float eps) {
  constexpr int kPer = kWide / 32;
  const int lane = threadIdx.x & 31;
  const int r = blockIdx.x * 4 + (threadIdx.x >> 5);
  if (r >= tokens) return;
  const int cell = kp * kp;
  const float* rows = x + static_cast<u64>(r) * cell * kWide;
  float v[kPer];
  float s2 = 0.0f;
  for (int j = 0; j < kPer; ++j) {
    const int c = lane + 32 * j;
    float s = 0.0f;
    for (int i = 0; i < cell; ++i) s = __fadd_rn(s, rows[static_cast<u64>(i) * kWide + c]);
    const float m = __fdiv_rn(s, static_cast<float>(cell));
    v[j] = __fmul_rn(__fsub_rn(__fmul_rn(m, 33.941124f), std_bias[c]), std_scale[c]);
    s2 = __fadd_rn(s2, __fmul_rn(v[j], v[j]));
  }
  const float inv = inv_root(__fdiv_rn(warp_sum(s2), static_cast<float>(kWide)), eps);
  for (int j = 0; j < kPer; ++j)
    out[static_cast<u64>(r) * kWide + lane + 32 * j] = __float2bfloat16_rn(__fmul_rn(v[j], inv));
}

LaunchShape elementwise(u64 n, cudaStream_t s) {
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((n + 255) / 256));
  shape.block = dim3(256);
  shape.stream = s;
  return shape;
}

LaunchShape blocks(unsigned grid, unsigned threads, cudaStream_t s) {
  LaunchShape shape;
  shape.grid = dim3(grid);
  shape.block = dim3(threads);
  shape.stream = s;
  return shape;
}

u64 elements(int rows, int width) {
  return rows > 0 && width > 0 ? static_cast<u64>(rows) * static_cast<u64>(width) : 0;
}

}  // namespace

// Every launcher launches nothing for an empty shape: a grid of no blocks is not a launch.

void launch_bias_copy(const float* y, const float* bias, float* out, int rows, int width, cudaStream_t s) {
  const u64 n = elements(rows, width);
  if (n) (void)launch(elementwise(n, s), bias_copy_k, y, bias, out, n, width);
}

void launch_bias_copy_lines(const float* y, const float* bias, const float* line_row, float* out, int rows,
                            int width, int cols, cudaStream_t s) {
  if (cols <= 0) return;
  const u64 n = elements(rows + rows / cols, width);
  if (n) (void)launch(elementwise(n, s), bias_copy_lines_k, y, bias, line_row, out, n, width, cols);
}

void launch_bias_residual(float* x, const float* y, const float* bias, int rows, int width, cudaStream_t s) {
  const u64 n = elements(rows, width);
  if (n) (void)launch(elementwise(n, s), bias_residual_k, x, y, bias, n, width);
}

void launch_bias_scale_residual(float* x, const float* y, const float* bias, const float* scale, int rows,
                                int width, cudaStream_t s) {
  const u64 n = elements(rows, width);
  if (n) (void)launch(elementwise(n, s), bias_scale_residual_k, x, y, bias, scale, n, width);
}

void launch_bias_gelu(const float* y, const float* bias, bf16* out, int rows, int width, cudaStream_t s) {
  const u64 n = elements(rows, width);
  if (n) (void)launch(elementwise(n, s), bias_gelu_k, y, bias, out, n, width);
}

void launch_bias_gelu_erf(const float* y, const float* bias, bf16* out, int rows, int width, cudaStream_t s) {
  const u64 n = elements(rows, width);
  if (n) (void)launch(elementwise(n, s), bias_gelu_erf_k, y, bias, out, n, width);
}

void launch_gelu_gate(const float* y, bf16* out, int rows, int width, cudaStream_t s) {
  const u64 n = elements(rows, width);
  if (n) (void)launch(elementwise(n, s), gelu_gate_k, y, out, n, width);
}

void launch_to_bf16(const float* in, bf16* out, unsigned long long n, cudaStream_t s) {
  if (n) (void)launch(elementwise(n, s), to_bf16_k, in, out, n);
}

void launch_layernorm(float* x, const float* w, const float* b, bf16* out, int rows, int width, float eps,
                      cudaStream_t s) {
  if (rows <= 0) return;
  const LaunchShape shape = blocks(static_cast<unsigned>((rows + 3) / 4), 128, s);
  if (width == kNarrow)
    (void)launch(shape, layernorm_k<kNarrow, false>, x, w, b, out, rows, eps);
  else
    (void)launch(shape, layernorm_k<kWide, false>, x, w, b, out, rows, eps);
}

void launch_layernorm_in_place(float* x, const float* w, const float* b, int rows, float eps,
                               cudaStream_t s) {
  if (rows <= 0) return;
  (void)launch(blocks(static_cast<unsigned>((rows + 3) / 4), 128, s), layernorm_k<kNarrow, true>, x, w, b,
               static_cast<bf16*>(nullptr), rows, eps);
}

void launch_rmsnorm(const float* x, const float* w, bf16* out, int rows, float eps, cudaStream_t s) {
  if (rows <= 0) return;
  (void)launch(blocks(static_cast<unsigned>((rows + 3) / 4), 128, s), rmsnorm_k, x, w, out, rows, eps);
}

void launch_norm_residual(float* x, const float* y, const float* w, int rows, float eps, cudaStream_t s) {
  if (rows <= 0) return;
  (void)launch(blocks(static_cast<unsigned>((rows + 3) / 4), 128, s), norm_residual_k, x, y, w, rows, eps);
}

void launch_qkv_plain(const float* y, const float* bias, fp16* q, fp16* k, fp16* v, int n, cudaStream_t s) {
  if (n <= 0) return;
  (void)launch(blocks(static_cast<unsigned>(n), 256, s), qkv_plain_k, y, bias, q, k, v, n);
}

void launch_qkv_epilogue(const float* y, const float* bias, const float* rope, fp16* q, fp16* k, fp16* v,
                         int n, cudaStream_t s) {
  if (n <= 0) return;
  (void)launch(blocks(static_cast<unsigned>(n), 256, s), qkv_epilogue_k, y, bias, rope, q, k, v, n);
}

void launch_qkv_axial(const float* y, const float* bias, const float* rope, fp16* q, fp16* k, fp16* v, int n,
                      int first, int rows, cudaStream_t s) {
  if (rows <= 0) return;
  (void)launch(blocks(static_cast<unsigned>(rows), 256, s), qkv_axial_k, y, bias, rope, q, k, v, n, first);
}

void launch_qkv_normed(const float* y, const float* q_norm, const float* k_norm, const float* rope, fp16* q,
                       fp16* k, fp16* v, int n, float eps, cudaStream_t s) {
  if (n <= 0) return;
  (void)launch(blocks(static_cast<unsigned>(n), 256, s), qkv_normed_k, y, q_norm, k_norm, rope, q, k, v, n,
               eps);
}

void launch_attention(const fp16* q, const fp16* k, const fp16* v, bf16* out, int n, int row0, int row1,
                      int head_dim, float scale, cudaStream_t s) {
  if (row1 <= row0 || n <= 0) return;
  LaunchShape shape = blocks(static_cast<unsigned>((row1 - row0 + 63) / 64), 128, s);
  shape.grid.y = kHeads;
  if (head_dim == kHead64)
    (void)launch(shape, attention_k<kHead64, kHead64>, q, k, v, out, n, row0, row1, scale);
  else
    (void)launch(shape, attention_k<kHead72, kPad80>, q, k, v, out, n, row0, row1, scale);
}

void launch_patch_rows(const unsigned char* rgb, int width_px, int height_px, int gw, int p, PixelNorm norm,
                       bf16* out, int first, int count, cudaStream_t s) {
  if (count <= 0) return;
  (void)launch(blocks(static_cast<unsigned>(count), 256, s), patch_rows_k, rgb, width_px, height_px, gw, p,
               norm, out, first);
}

void launch_pool_patch_rows(const unsigned char* rgb, int width_px, int gw, int kp, bf16* out, int rows,
                            cudaStream_t s) {
  if (rows <= 0) return;
  (void)launch(blocks(static_cast<unsigned>(rows), 256, s), pool_patch_rows_k, rgb, width_px, gw, kp, out);
}

void launch_embed_finish(float* x, const float* bias, const float* pos, int rows, int gw, int gh,
                         cudaStream_t s) {
  if (rows <= 0) return;
  (void)launch(blocks(static_cast<unsigned>(rows), 128, s), embed_finish_k, x, bias, pos, gw, gh);
}

void launch_embed_finish_interp(float* x, const float* bias, const float* pos, int rows, int gw, int gh,
                                int side, cudaStream_t s) {
  if (rows <= 0) return;
  const auto factor = [side](int g) {
    return g == side ? 0.0f : static_cast<float>(1.0 / ((g + 0.1) / side));
  };
  (void)launch(blocks(static_cast<unsigned>(rows), 128, s), embed_finish_interp_k, x, bias, pos, gw, side,
               factor(gw), factor(gh));
}

void launch_embed_cls(float* x, const float* cls, const float* pos, int gw, int gh, int side, int width,
                      cudaStream_t s) {
  (void)launch(blocks(static_cast<unsigned>(gw * gh + 1), 256, s), embed_cls_k, x, cls, pos, gw, gh, side,
               width);
}

void launch_pool_embed(float* x, const float* pos, int rows, int gw, int kp, int side, cudaStream_t s) {
  if (rows <= 0) return;
  (void)launch(blocks(static_cast<unsigned>(rows), 128, s), pool_embed_k, x, pos, gw, kp, side);
}

void launch_rope_table(float* table, int n, int gw, cudaStream_t s) {
  if (n <= 0) return;
  (void)launch(blocks(static_cast<unsigned>((n + 127) / 128), 128, s), rope_table_k, table, n, gw);
}

void launch_rope_axial(float* table, int n, int gw, cudaStream_t s) {
  if (n <= 0) return;
  (void)launch(blocks(static_cast<unsigned>((n + 127) / 128), 128, s), rope_axial_k, table, n, gw);
}

void launch_rope_pool(float* table, int n, int gw, int kp, float theta, cudaStream_t s) {
  if (n <= 0) return;
  (void)launch(blocks(static_cast<unsigned>((n + 127) / 128), 128, s), rope_pool_k, table, n, gw, kp, theta);
}

void launch_pool_finish(const float* x, const float* std_bias, const float* std_scale, bf16* out, int tokens,
                        int kp, float eps, cudaStream_t s) {
  if (tokens <= 0) return;
  (void)launch(blocks(static_cast<unsigned>((tokens + 3) / 4), 128, s), pool_finish_k, x, std_bias, std_scale,
               out, tokens, kp, eps);
}

}  // namespace trevik::vision
