// The hy4flash Q8 products, glue kernels and Engram kernels.
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <trevik/kernels/async_copy.h>
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "models/hy4flash/kernels/ops.h"

namespace trevik::models::hy4flash {

using kernels::LaunchShape;

namespace {

constexpr uint32_t kReadAheadMark = 0x9E3779B9u;

__device__ __forceinline__ float warp_sum(float v) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  return v;
}

__device__ __forceinline__ float half_bits_to_float(uint16_t h) { return __half2float(__ushort_as_half(h)); }

// Two 16-bit loads joined into one little-endian word (the blocks are only 2-byte aligned).
__device__ __forceinline__ int join16(const uint16_t* p) {
  return static_cast<int>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 16);
}

// ---- Q8 products ----

template <int C, int R, int W>
__global__ void hy4_q8x_kernel(Q8xArgs a) {
  __shared__ float part[3 * C * R * 32];
  int m = a.n - 1;
  for (int i = 0; i < a.n - 1; ++i) {
    if (static_cast<int>(blockIdx.x) < a.block_end[i]) {
      m = i;
      break;
    }
  }
  const int b = m == 0 ? static_cast<int>(blockIdx.x) : static_cast<int>(blockIdx.x) - a.block_end[m - 1];
  const int rows = a.rows[m];
  const int r0 = R * b;
  const int t = 32 * static_cast<int>(threadIdx.y) + static_cast<int>(threadIdx.x);
  const int qb = t / 4, sub = 8 * (t % 4);
  constexpr int kBlocks = 32 * W;  // blocks of 32 values a row
  const uint8_t* w = reinterpret_cast<const uint8_t*>(a.w[m]);
  int wq[R][W][2];
  float wd[R][W];
  for (int r = 0; r < R; ++r) {
    const int row = min(r0 + r, rows - 1);
    for (int k = 0; k < W; ++k) {
      const uint8_t* blk = w + (static_cast<int64_t>(row) * kBlocks + 32 * k + qb) * 34;
      wd[r][k] = half_bits_to_float(*reinterpret_cast<const uint16_t*>(blk));
      const uint16_t* q = reinterpret_cast<const uint16_t*>(blk + 2 + sub);
      wq[r][k][0] = join16(q);
      wq[r][k][1] = join16(q + 2);
    }
  }
  kernels::launch_dependents();
  kernels::grid_dependency_wait();
  const uint8_t* x = reinterpret_cast<const uint8_t*>(a.x[m]);
  int xq[C][W][2];
  float xd[C][W];
  for (int c = 0; c < C; ++c) {
    for (int k = 0; k < W; ++k) {
      const uint8_t* blk = x + (static_cast<int64_t>(c) * kBlocks + 32 * k + qb) * 36;
      xd[c][k] = half_bits_to_float(*reinterpret_cast<const uint16_t*>(blk));
      const int* q = reinterpret_cast<const int*>(blk + 4 + sub);
      xq[c][k][0] = q[0];
      xq[c][k][1] = q[1];
    }
  }
  float acc[C][R];
  for (int c = 0; c < C; ++c) {
    for (int r = 0; r < R; ++r) {
      float s_acc = 0.0f;
      for (int k = 0; k < W; ++k) {
        int s = __dp4a(wq[r][k][0], xq[c][k][0], 0);
        s = __dp4a(wq[r][k][1], xq[c][k][1], s);
        s_acc = fmaf(xd[c][k] * wd[r][k], static_cast<float>(s), s_acc);
      }
      acc[c][r] = s_acc;
    }
  }
  const int warp = static_cast<int>(threadIdx.y), lane = static_cast<int>(threadIdx.x);
  if (warp > 0) {
    for (int c = 0; c < C; ++c)
      for (int r = 0; r < R; ++r) part[(((warp - 1) * C + c) * R + r) * 32 + lane] = acc[c][r];
  }
  __syncthreads();
  if (warp != 0) return;
  float* y = reinterpret_cast<float*>(a.y[m]);
  for (int c = 0; c < C; ++c) {
    for (int r = 0; r < R; ++r) {
      float v = acc[c][r];
      for (int j = 0; j < 3; ++j) v += part[((j * C + c) * R + r) * 32 + lane];
      v = warp_sum(v);
      if (lane == 0 && r0 + r < rows) y[static_cast<int64_t>(c) * rows + r0 + r] = v;
    }
  }
}

__global__ void rows_gemv_kernel(const float* x, const float* w, int rows, int cols, float scale, float* y) {
  const int warp = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  const int r = 8 * static_cast<int>(blockIdx.x) + warp;
  if (r >= rows) return;
  const int c = static_cast<int>(blockIdx.y);
  const float4* xv = reinterpret_cast<const float4*>(x + static_cast<int64_t>(c) * cols);
  const float4* wv = reinterpret_cast<const float4*>(w + static_cast<int64_t>(r) * cols);
  float acc = 0.0f;
  for (int g = lane; g < cols / 4; g += 32) {
    const float4 a = xv[g], b = wv[g];
    acc = fmaf(a.x, b.x, acc);
    acc = fmaf(a.y, b.y, acc);
    acc = fmaf(a.z, b.z, acc);
    acc = fmaf(a.w, b.w, acc);
  }
  acc = warp_sum(acc);
  if (lane == 0) y[static_cast<int64_t>(c) * rows + r] = scale * acc;
}

__global__ void wsum_kernel(const float* const* rows, const float* weights, int k, int n, float* out) {
  const int i = 256 * static_cast<int>(blockIdx.x) + static_cast<int>(threadIdx.x);
  const int t = static_cast<int>(blockIdx.y);
  if (i >= n) return;
  float acc = 0.0f;
  for (int j = 0; j < k; ++j) {
    const int64_t e = static_cast<int64_t>(t) * k + j;
    acc = fmaf(weights[e], rows[e][i], acc);
  }
  out[static_cast<int64_t>(t) * n + i] = acc;
}

__global__ void wsum_tokens_kernel(const float* rows, const int* index, const float* weights, int k, int n,
                                   float* out) {
  const int i = 256 * static_cast<int>(blockIdx.x) + static_cast<int>(threadIdx.x);
  const int t = static_cast<int>(blockIdx.y);
  if (i >= n) return;
  float acc = 0.0f;
  for (int j = 0; j < k; ++j) {
    const int64_t e = static_cast<int64_t>(t) * k + j;
    acc = fmaf(weights[e], rows[static_cast<int64_t>(index[e]) * n + i], acc);
  }
  out[static_cast<int64_t>(t) * n + i] = acc;
}

template <int N>
__global__ void put_words_kernel(PutWords<N> words, int32_t* dst, int count) {
  for (int i = static_cast<int>(threadIdx.x); i < count; i += static_cast<int>(blockDim.x)) dst[i] = words.words[i];
}

// ---- glue ----

__global__ void add_kernel(const float* a, const float* b, float* out, int n) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int i = 256 * static_cast<int>(blockIdx.x) + static_cast<int>(threadIdx.x);
  if (i < n) out[i] = a[i] + b[i];
}

template <int Width>
__global__ void add_norm_hc_post_kernel(const float* x, const float* x2, const float* norm_w, float eps,
                                        const float* resid, const float* mix, int mix_stride, float* out) {
  static_assert(Width == 3072, "six values a thread over 512 threads");
  __shared__ float red[16];
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int t = static_cast<int>(blockIdx.x), tid = static_cast<int>(threadIdx.x);
  const float* xt = x + static_cast<int64_t>(t) * Width;
  const float* x2t = x2 ? x2 + static_cast<int64_t>(t) * Width : nullptr;
  float ss = 0.0f;
  for (int k = 0; k < 6; ++k) {
    const int e = tid + 512 * k;
    const float v = x2t ? xt[e] + x2t[e] : xt[e];
    ss = fmaf(v, v, ss);
  }
  ss = warp_sum(ss);
  if (tid % 32 == 0) red[tid / 32] = ss;
  __syncthreads();
  float sum = 0.0f;
  for (int w = 0; w < 16; ++w) sum += red[w];
  const float r = kernels::fast_rsqrt(eps + sum / static_cast<float>(Width));
  const float* mt = mix + static_cast<int64_t>(t) * mix_stride;
  float post[4], comb[4][4];
  for (int s = 0; s < 4; ++s) post[s] = mt[4 + s];
  for (int j = 0; j < 4; ++j)
    for (int s = 0; s < 4; ++s) comb[j][s] = mt[8 + 4 * j + s];
  constexpr int kGroups = Width / 4;
  const int part = (kGroups + static_cast<int>(gridDim.y) - 1) / static_cast<int>(gridDim.y);
  const int g0 = static_cast<int>(blockIdx.y) * part, g1 = min(kGroups, g0 + part);
  const float4* x4 = reinterpret_cast<const float4*>(xt);
  const float4* x24 = x2t ? reinterpret_cast<const float4*>(x2t) : nullptr;
  const float4* w4 = reinterpret_cast<const float4*>(norm_w);
  const float4* r4 = reinterpret_cast<const float4*>(resid + static_cast<int64_t>(t) * 4 * Width);
  float4* o4 = reinterpret_cast<float4*>(out + static_cast<int64_t>(t) * 4 * Width);
  for (int g = g0 + tid; g < g1; g += 512) {
    float4 v = x4[g];
    if (x24) {
      const float4 v2 = x24[g];
      v.x += v2.x;
      v.y += v2.y;
      v.z += v2.z;
      v.w += v2.w;
    }
    const float4 nw = w4[g];
    const float y[4] = {(r * v.x) * nw.x, (r * v.y) * nw.y, (r * v.z) * nw.z, (r * v.w) * nw.w};
    float4 res[4];
    for (int j = 0; j < 4; ++j) res[j] = r4[j * kGroups + g];
    for (int s = 0; s < 4; ++s) {
      float o[4];
      for (int e = 0; e < 4; ++e) {
        float acc = post[s] * y[e];
        for (int j = 0; j < 4; ++j) {
          const float rv = e == 0 ? res[j].x : e == 1 ? res[j].y : e == 2 ? res[j].z : res[j].w;
          acc = fmaf(rv, comb[j][s], acc);
        }
        o[e] = acc;
      }
      o4[s * kGroups + g] = make_float4(o[0], o[1], o[2], o[3]);
    }
  }
}

__global__ void mul_sigmoid_kernel(const float* gate, float* y, int n) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int i = 256 * static_cast<int>(blockIdx.x) + static_cast<int>(threadIdx.x);
  if (i < n) y[i] = y[i] * __frcp_rn(1.0f + expf(-gate[i]));
}

template <bool Scaled>
__global__ void swiglu_split_kernel(const float* gu, float* out, int64_t rows, int n, float clamp, ExpertTails tails) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= rows * n) return;
  const int64_t q = i / n, c = i % n;
  float g = gu[q * 2 * n + c], u = gu[q * 2 * n + n + c];
  float out_scale = 1.0f;
  if constexpr (Scaled) {
    const int32_t* starts = reinterpret_cast<const int32_t*>(tails.starts);
    int e = 0;
    while (e < tails.n - 1 && q >= starts[e + 1]) ++e;
    const float* s = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(tails.base) +
                                                    static_cast<int64_t>(e) * tails.stride + tails.offset);
    g = g * s[0];
    u = u * s[1];
    out_scale = s[2];
  }
  const float g2 = fminf(g, clamp);
  const float u2 = fminf(fmaxf(u, -clamp), clamp);
  const float v = u2 * __fdiv_rn(g2, 1.0f + expf(-g2));
  out[i] = Scaled ? out_scale * v : v;
}

__global__ void swa_meta_kernel(const int* pos, int n, int window, int stride, int* out) {
  const int i = 32 * static_cast<int>(blockIdx.x) + static_cast<int>(threadIdx.x);
  if (i >= n) return;
  const int p = pos[0] + i;
  const int start = p < window ? 0 : p + 1 - window;
  out[i] = start;
  out[stride + i] = p + 1 - start;
  out[2 * stride + i] = 0;
  out[3 * stride + i] = p;
}

__global__ void fill_kernel(const float* src, int n, float* dst) {
  const int i = 256 * static_cast<int>(blockIdx.x) + static_cast<int>(threadIdx.x);
  const int64_t t = blockIdx.y;
  if (i >= n) return;
  const float v = src[t * n + i];
  for (int s = 0; s < 4; ++s) dst[(4 * t + s) * n + i] = v;
}

__global__ void l2_read_ahead_kernel(L2Ranges r, volatile uint32_t* stop_word, uint32_t stop_value) {
  if (threadIdx.x != 0) return;
  constexpr uint64_t kSlice = 131072, kPrefetchMax = 32768;
  const uint64_t total = r.bytes[0] + r.bytes[1] + r.bytes[2] + r.bytes[3];
  uint32_t acc = 0;
  for (uint64_t start = kSlice * blockIdx.x; start < total; start += kSlice * 32) {
    if (*stop_word == stop_value) break;
    const uint64_t end = start + kSlice < total ? start + kSlice : total;
    uint64_t off = start;
    const uint8_t* last = nullptr;
    while (off < end) {
      int i = 0;
      uint64_t base = 0;
      while (off >= base + r.bytes[i]) base += r.bytes[i++];
      const uint64_t in_range = off - base;
      uint64_t step = end - off;
      step = step < r.bytes[i] - in_range ? step : r.bytes[i] - in_range;
      step = step < kPrefetchMax ? step : kPrefetchMax;
      const uint8_t* p = reinterpret_cast<const uint8_t*>(r.ptr[i]) + in_range;
      kernels::prefetch_l2_bulk(p, static_cast<unsigned>(step));
      last = p + step - 16;
      off += step;
    }
    const uint4 v = __ldcg(reinterpret_cast<const uint4*>(last));
    acc ^= v.x ^ v.y ^ v.z ^ v.w;
  }
  if (stop_value == kReadAheadMark && acc == kReadAheadMark) stop_word[1] = kReadAheadMark;
}

__global__ void wait_word_mark_kernel(const volatile uint32_t* word, uint32_t value, volatile uint32_t* mark) {
  while (*word != value) __nanosleep(100);
  __threadfence_system();
  *mark = value;
}

// ---- Engram ----

__global__ void engram_norm_e4m3_kernel(const uint8_t* rows, const float* norm_w, const float* token_scale,
                                        int n_rows, int heads, int W, float* out) {
  __shared__ float table[256];
  __shared__ float buf[4][128];
  const int tid = static_cast<int>(threadIdx.x);
  for (int i = tid; i < 256; i += 128)
    table[i] = __half2float(__half(__nv_cvt_fp8_to_halfraw(static_cast<__nv_fp8_storage_t>(i), __NV_E4M3)));
  __syncthreads();
  const int warp = tid / 32, lane = tid % 32;
  const int q = 4 * static_cast<int>(blockIdx.x) + warp;
  if (q >= n_rows) return;
  const int t = q / heads, h = q % heads;
  const uint8_t* row = rows + static_cast<int64_t>(q) * W;
  for (int e = lane; e < W; e += 32) buf[warp][e] = table[row[e]];
  __syncwarp();
  float inv = 0.0f;
  if (lane == 0) {
    float sum = 0.0f;
    for (int e = 0; e < W; ++e) sum = __fadd_rn(sum, __fmul_rn(buf[warp][e], buf[warp][e]));
    inv = __fdiv_rn(1.0f, __fsqrt_rn(__fadd_rn(__fdiv_rn(sum, static_cast<float>(W)), 0x1p-23f)));
  }
  inv = __shfl_sync(0xffffffffu, inv, 0);
  const float ts = token_scale[t];
  for (int e = lane; e < W; e += 32)
    out[static_cast<int64_t>(q) * W + e] =
        __fmul_rn(__fmul_rn(__fmul_rn(buf[warp][e], inv), norm_w[static_cast<int64_t>(h) * W + e]), ts);
}

// The block sum of one value a thread: warp butterflies, then the 8 warp sums in warp order.
__device__ float block_sum_256(float v, float* red) {
  v = warp_sum(v);
  __syncthreads();
  if (threadIdx.x % 32 == 0) red[threadIdx.x / 32] = v;
  __syncthreads();
  float s = 0.0f;
  for (int w = 0; w < 8; ++w) s += red[w];
  return s;
}

__global__ void engram_kernel(const float* kv, const float* kv_bias, const float* gate_w, const float* value_w,
                              const float* gate_offset, const float* token_scale, EngramArgs args, float* hidden) {
  __shared__ float red[8];
  const int j = static_cast<int>(blockIdx.x);
  const int64_t t = blockIdx.y;
  const int width = args.width, tid = static_cast<int>(threadIdx.x);
  float* h = hidden + (t * 4 + j) * width;
  const float* k = kv + (t * 5 + j) * width;
  const float* v = kv + (t * 5 + 4) * width;
  const float* kb = kv_bias + static_cast<int64_t>(j) * width;
  const float* vb = kv_bias + static_cast<int64_t>(4) * width;
  float sh = 0.0f, sk = 0.0f, sv = 0.0f;
  for (int e = tid; e < width; e += 256) {
    const float he = h[e], ke = k[e] + kb[e], ve = v[e] + vb[e];
    sh = fmaf(he, he, sh);
    sk = fmaf(ke, ke, sk);
    sv = fmaf(ve, ve, sv);
  }
  const float fw = static_cast<float>(width);
  const float rh = kernels::fast_rsqrt(args.eps + block_sum_256(sh, red) / fw);
  const float rk = kernels::fast_rsqrt(args.eps + block_sum_256(sk, red) / fw);
  const float rv = kernels::fast_rsqrt(args.eps + block_sum_256(sv, red) / fw);
  const float* gw = gate_w + static_cast<int64_t>(j) * width;
  float dot = 0.0f;
  for (int e = tid; e < width; e += 256) dot = fmaf((rh * h[e]) * (rk * (k[e] + kb[e])), gw[e], dot);
  const float s = block_sum_256(dot, red) * kernels::fast_rsqrt(fw);
  const float mag = __fsqrt_rn(fmaxf(fabsf(s), 1e-6f));
  const float s2 = s < 0.0f ? -mag : mag;
  const float g = __frcp_rn(1.0f + expf(-s2));
  const float ts = token_scale[t];
  const float* go = gate_offset + static_cast<int64_t>(j) * width;
  for (int e = tid; e < width; e += 256)
    h[e] = fmaf(ts, (value_w[e] * (rv * (v[e] + vb[e]))) * (g + go[e]), h[e]);
}

LaunchShape shape_of(dim3 grid, dim3 block, cudaStream_t stream) {
  LaunchShape s;
  s.grid = grid;
  s.block = block;
  s.stream = stream;
  return s;
}

void wait_null(cudaStream_t stream) {
  if (!stream) cudaStreamSynchronize(nullptr);
}

unsigned blocks_of(int64_t n, int per) { return static_cast<unsigned>((n + per - 1) / per); }

template <int C>
void q8x_launch(int width, dim3 grid, cudaStream_t stream, const Q8xArgs& a) {
  if (width == 3072)
    launch_dependent_q8x(hy4_q8x_kernel<C, 2, 3>, grid, dim3(32, 4), 0, stream, a);
  else
    launch_dependent_q8x(hy4_q8x_kernel<C, 1, 6>, grid, dim3(32, 4), 0, stream, a);
}

}  // namespace

void launch_dependent_q8x(void (*kernel)(Q8xArgs), dim3 grid, dim3 block, size_t smem, cudaStream_t stream,
                          const Q8xArgs& args) {
  kernels::launch_dependent(grid, block, smem, stream, kernel, args);
}

void q8x_mmvq(const Q8xMatrix* mats, int n_mats, int width, int n_cols, cudaStream_t stream) {
  if (n_mats < 1 || n_mats > 4 || n_cols < 1 || n_cols > 8 || (width != 3072 && width != 6144))
    throw std::runtime_error("hy4flash q8x_mmvq: matrices, columns or width");
  const int R = width == 3072 ? 2 : 1;
  Q8xArgs a;
  std::memset(&a, 0, sizeof a);
  a.n = n_mats;
  int blocks = 0;
  for (int i = 0; i < n_mats; ++i) {
    if (mats[i].rows <= 0) throw std::runtime_error("hy4flash q8x_mmvq: rows");
    a.w[i] = reinterpret_cast<uint64_t>(mats[i].w);
    a.x[i] = reinterpret_cast<uint64_t>(mats[i].x);
    a.y[i] = reinterpret_cast<uint64_t>(mats[i].y);
    a.rows[i] = mats[i].rows;
    blocks += (mats[i].rows + R - 1) / R;
    a.block_end[i] = blocks;
  }
  const dim3 grid(static_cast<unsigned>(blocks));
  switch (n_cols) {
    case 1: q8x_launch<1>(width, grid, stream, a); break;
    case 2: q8x_launch<2>(width, grid, stream, a); break;
    case 3: q8x_launch<3>(width, grid, stream, a); break;
    case 4: q8x_launch<4>(width, grid, stream, a); break;
    case 5: q8x_launch<5>(width, grid, stream, a); break;
    case 6: q8x_launch<6>(width, grid, stream, a); break;
    case 7: q8x_launch<7>(width, grid, stream, a); break;
    default: q8x_launch<8>(width, grid, stream, a); break;
  }
  wait_null(stream);
}

void f32_gemm_rows(const float* x, const float* w, int rows, int cols, float scale, int n_cols, float* y,
                   cudaStream_t stream) {
  if (cols % 4 != 0) throw std::invalid_argument("f32_gemm_rows: cols");
  if (rows <= 0 || n_cols <= 0) return;
  kernels::launch(shape_of(dim3(blocks_of(rows, 8), static_cast<unsigned>(n_cols)), dim3(256), stream),
                  rows_gemv_kernel, x, w, rows, cols, scale, y);
  wait_null(stream);
}

void wsum(const float* const* rows, const float* weights, int n_tokens, int k, int n, float* out,
          cudaStream_t stream) {
  if (n_tokens <= 0 || n <= 0) return;
  kernels::launch(shape_of(dim3(blocks_of(n, 256), static_cast<unsigned>(n_tokens)), dim3(256), stream),
                  wsum_kernel, rows, weights, k, n, out);
  wait_null(stream);
}

void wsum_tokens(const float* rows, const int* index, const float* weights, int n_tokens, int k, int n,
                 float* out, cudaStream_t stream) {
  if (n_tokens <= 0 || n <= 0) return;
  kernels::launch(shape_of(dim3(blocks_of(n, 256), static_cast<unsigned>(n_tokens)), dim3(256), stream),
                  wsum_tokens_kernel, rows, index, weights, k, n, out);
  wait_null(stream);
}

void put_words(const int32_t* src, int32_t* dst, int n_words, cudaStream_t stream) {
  if (n_words < 1) throw std::invalid_argument("put_words: n_words");
  if (n_words <= 960) {
    PutWords<960> p{};
    std::memcpy(p.words, src, sizeof(int32_t) * static_cast<size_t>(n_words));
    kernels::launch(shape_of(dim3(1), dim3(256), stream), put_words_kernel<960>, p, dst, n_words);
    return;
  }
  static thread_local PutWords<6144> p;
  for (int first = 0; first < n_words; first += 6144) {
    const int count = std::min(6144, n_words - first);
    std::memset(&p, 0, sizeof p);
    std::memcpy(p.words, src + first, sizeof(int32_t) * static_cast<size_t>(count));
    kernels::launch(shape_of(dim3(1), dim3(1024), stream), put_words_kernel<6144>, p, dst + first, count);
  }
}

void add(const float* a, const float* b, float* out, int n, cudaStream_t stream) {
  if (n <= 0) return;
  kernels::launch_dependent(dim3(blocks_of(n, 256)), dim3(256), 0, stream, add_kernel, a, b, out, n);
  wait_null(stream);
}

void add_norm_hc_post(const float* x, const float* x2, const float* norm_w, float eps, const float* resid,
                      const float* mix, int mix_stride, int n_tokens, int width, float* out, cudaStream_t stream) {
  if (width != 3072) throw std::invalid_argument("add_norm_hc_post: the model's width is 3072");
  if (n_tokens <= 0) return;
  kernels::launch_dependent(dim3(static_cast<unsigned>(n_tokens), n_tokens <= 8 ? 4u : 1u), dim3(512), 0, stream,
                            add_norm_hc_post_kernel<3072>, x, x2, norm_w, eps, resid, mix, mix_stride, out);
}

void mul_sigmoid(const float* gate, float* y, int n, cudaStream_t stream) {
  if (n <= 0) return;
  kernels::launch_dependent(dim3(blocks_of(n, 256)), dim3(256), 0, stream, mul_sigmoid_kernel, gate, y, n);
  wait_null(stream);
}

void swiglu_split(const float* gu, float* out, int64_t rows, int n, float clamp, cudaStream_t stream,
                  const ExpertTails* tails) {
  if (rows <= 0 || n <= 0) return;
  const LaunchShape s = shape_of(dim3(blocks_of(rows * n, 256)), dim3(256), stream);
  if (tails && tails->n > 0)
    kernels::launch(s, swiglu_split_kernel<true>, gu, out, rows, n, clamp, *tails);
  else
    kernels::launch(s, swiglu_split_kernel<false>, gu, out, rows, n, clamp, ExpertTails{});
  wait_null(stream);
}

void swa_meta(const int* pos, int n, int window, int stride, int* out, cudaStream_t stream) {
  if (n < 0 || stride < n || window <= 0) throw std::invalid_argument("swa_meta: invalid bounds");
  if (n == 0) return;
  kernels::launch(shape_of(dim3(blocks_of(n, 32)), dim3(32), stream), swa_meta_kernel, pos, n, window, stride, out);
}

void fill(const float* src, int n, int n_tokens, float* dst, cudaStream_t stream) {
  if (n <= 0 || n_tokens <= 0) return;
  kernels::launch(shape_of(dim3(blocks_of(n, 256), static_cast<unsigned>(n_tokens)), dim3(256), stream),
                  fill_kernel, src, n, dst);
  wait_null(stream);
}

void l2_read_ahead(const L2Ranges& r, volatile uint32_t* stop_word, uint32_t stop_value, cudaStream_t stream) {
  if (r.bytes[0] == 0) return;
  kernels::launch(shape_of(dim3(32), dim3(32), stream), l2_read_ahead_kernel, r, stop_word, stop_value);
}

void wait_word_mark(const volatile uint32_t* word, uint32_t value, volatile uint32_t* mark, cudaStream_t stream) {
  kernels::launch(shape_of(dim3(1), dim3(1), stream), wait_word_mark_kernel, word, value, mark);
}

void engram_norm_e4m3(const uint8_t* rows, const float* norm_w, const float* token_scale, int n_tokens, int heads,
                      int W, float* out, cudaStream_t stream) {
  if (W < 1 || W > 128) throw std::invalid_argument("engram_norm_e4m3: W");
  const int64_t n_rows = static_cast<int64_t>(n_tokens) * heads;
  if (n_tokens <= 0 || heads <= 0) return;
  kernels::launch(shape_of(dim3(blocks_of(n_rows, 4)), dim3(128), stream), engram_norm_e4m3_kernel, rows, norm_w,
                  token_scale, static_cast<int>(n_rows), heads, W, out);
  wait_null(stream);
}

void engram(const float* kv, const float* kv_bias, const float* gate_w, const float* value_w,
            const float* gate_offset, const float* token_scale, int n_tokens, const EngramArgs* args, float* hidden,
            cudaStream_t stream) {
  if (n_tokens <= 0) return;
  kernels::launch(shape_of(dim3(4, static_cast<unsigned>(n_tokens)), dim3(256), stream), engram_kernel, kv, kv_bias,
                  gate_w, value_w, gate_offset, token_scale, *args, hidden);
  wait_null(stream);
}

}  // namespace trevik::models::hy4flash
