// The DFlash 2 block stack's row kernels: the mask row and block inputs, the 2-tap convolutions
// with per-row group weights (plain, added into the residual stream, added and normed), the final
// norm of the draft rows, the tap packing and the load-time split of the feature projection.
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <stdexcept>
#include <string>

#include "models/inkling2/kernels/dflash2.h"
#include "models/inkling2/kernels/dspark_device.cuh"
#include "models/inkling2/kernels/mix.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::inkling2 {
namespace {

__device__ __forceinline__ float df2b_bf16(uint16_t b) { return __uint_as_float(static_cast<uint32_t>(b) << 16); }
__device__ __forceinline__ uint16_t df2b_to_bf16(float x) { return __bfloat16_as_ushort(__float2bfloat16_rn(x)); }

// Sum over the block of each thread's part: warp butterflies, then the warp partials in order.
template <int Warps>
__device__ float df2b_block_sum(float part, float* shared) {
  for (int off = 16; off >= 1; off /= 2) part += __shfl_xor_sync(0xffffffffu, part, off);
  if (threadIdx.x % 32 == 0) shared[threadIdx.x / 32] = part;
  __syncthreads();
  float s = 0.0f;
  for (int w = 0; w < Warps; ++w) s += shared[w];
  __syncthreads();
  return s;
}

// out = norm of the bf16 row (256 threads, nine channels each).
__device__ void df2b_norm_emb(const uint16_t* row, const float* norm_w, float eps, float* out) {
  __shared__ float partial[8];
  const int t = threadIdx.x;
  float x[9];
  float ss = 0.0f;
  for (int m = 0; m < 9; ++m) {
    x[m] = df2b_bf16(row[t + 256 * m]);
    ss = fmaf(x[m], x[m], ss);
  }
  ss = df2b_block_sum<8>(ss, partial);
  const float r = kernels::fast_rsqrt(ss / static_cast<float>(kHidden) + eps);
  for (int m = 0; m < 9; ++m) out[t + 256 * m] = x[m] * r * norm_w[t + 256 * m];
}

__global__ void __launch_bounds__(256) make_mask_kernel(const uint16_t* emb, int token, const float* norm_w, float eps,
                                                        float* out) {
  df2b_norm_emb(emb + static_cast<long long>(token) * kHidden, norm_w, eps, out);
}

__global__ void __launch_bounds__(256) block_inputs_batch_kernel(const uint16_t* emb, const int* tok_pos,
                                                                 const float* norm_w, float eps,
                                                                 const float* mask_row, int rows_per_slot,
                                                                 float* out) {
  kernels::launch_dependents();
  kernels::grid_dependency_wait();
  const int r = blockIdx.x, slot = blockIdx.y;
  float* dst = out + (static_cast<long long>(slot) * rows_per_slot + r) * kHidden;
  if (r == 0) {
    df2b_norm_emb(emb + static_cast<long long>(tok_pos[2 * slot]) * kHidden, norm_w, eps, dst);
  } else {
    for (int i = threadIdx.x; i < kHidden; i += 256) dst[i] = mask_row[i];
  }
}

__global__ void __launch_bounds__(128) df2_qk_prep_batch_kernel(const float* q, const float* k, const float* v,
                                                                const float* q_norm, const float* k_norm, float eps,
                                                                DsRopeFreq freq, const int* tok_pos,
                                                                int rows_per_slot, float* q_out, DsBatchKv kv,
                                                                long long cache_len) {
  kernels::launch_dependents();
  kernels::grid_dependency_wait();
  __shared__ float shared4[4];
  __shared__ float n128[128];
  const int row = blockIdx.x, h = blockIdx.y, t = threadIdx.x;
  const int slot = row / rows_per_slot;
  const int p = tok_pos[2 * slot + 1] + (row - slot * rows_per_slot);
  if (h < kDf2QueryHeads) {
    const long long e = (static_cast<long long>(row) * kDf2QueryHeads + h) * 128 + t;
    q_out[e] = ds_dev::norm_rotate<true>(q[e], q_norm, eps, freq, p, shared4, n128);
    return;
  }
  const int kh = h - kDf2QueryHeads;
  const long long e = (static_cast<long long>(row) * 8 + kh) * 128 + t;
  const float kx = ds_dev::norm_rotate<true>(k[e], k_norm, eps, freq, p, shared4, n128);
  ds_dev::store_kv_row(kv.k[slot], kv.v[slot], nullptr, nullptr, ds_dev::cache_row(p, cache_len), kh, kx, v[e],
                       shared4);
}

// The convolution of channel i of row n with taps (first, first + 1).
__device__ __forceinline__ float df2b_conv(const float* x, const float* dyn, long long dyn_stride, const float* w,
                                           int first, int n, bool has_prev, int i) {
  const float* d = dyn + n * dyn_stride;
  const float* row = x + static_cast<long long>(n) * kHidden;
  float y = (w[first * kHidden + i] + d[first * kDf2Groups + i / 16]) * row[i];
  if (has_prev) y = fmaf(w[(first + 1) * kHidden + i] + d[(first + 1) * kDf2Groups + i / 16], row[i - kHidden], y);
  return y;
}

__global__ void __launch_bounds__(256) conv2_pack_kernel(const float* x, const float* dyn, long long dyn_stride,
                                                         const float* w, int seg_len, uint16_t* out_bf16,
                                                         float* out_f32) {
  kernels::launch_dependents();
  kernels::grid_dependency_wait();
  const int n = blockIdx.x;
  const bool has_prev = n % seg_len != 0;
  for (int m = 0; m < 9; ++m) {
    const int i = threadIdx.x + 256 * m;
    const float y = df2b_conv(x, dyn, dyn_stride, w, 0, n, has_prev, i);
    out_bf16[static_cast<long long>(n) * kHidden + i] = df2b_to_bf16(y);
    if (out_f32) out_f32[static_cast<long long>(n) * kHidden + i] = y;
  }
}

__global__ void __launch_bounds__(256) conv2_add_kernel(const float* x, const float* dyn, long long dyn_stride,
                                                        const float* w, int seg_len, float* h) {
  kernels::launch_dependents();
  kernels::grid_dependency_wait();
  const int n = blockIdx.x;
  const bool has_prev = n % seg_len != 0;
  for (int m = 0; m < 9; ++m) {
    const int i = threadIdx.x + 256 * m;
    h[static_cast<long long>(n) * kHidden + i] += df2b_conv(x, dyn, dyn_stride, w, 2, n, has_prev, i);
  }
}

// The channels of thread t of a 512-thread row block: t + 512 m, five for t < 256, else four.
__device__ __forceinline__ int df2b_wide_count(int t) { return t < 256 ? 5 : 4; }

__global__ void __launch_bounds__(512) conv2_add_norm_pack_kernel(const float* x, const float* dyn,
                                                                  long long dyn_stride, const float* w, int seg_len,
                                                                  float* h, const float* norm_w, float eps,
                                                                  uint16_t* out_bf16, float* out_f32) {
  __shared__ float partial[16];
  kernels::launch_dependents();
  const int n = blockIdx.x, t = threadIdx.x, count = df2b_wide_count(t);
  float nw[5];
  for (int m = 0; m < count; ++m) nw[m] = norm_w[t + 512 * m];
  kernels::grid_dependency_wait();
  const bool has_prev = n % seg_len != 0;
  float* row = h + static_cast<long long>(n) * kHidden;
  float v[5];
  float ss = 0.0f;
  for (int m = 0; m < count; ++m) {
    const int i = t + 512 * m;
    v[m] = row[i] + df2b_conv(x, dyn, dyn_stride, w, 2, n, has_prev, i);
    row[i] = v[m];
    ss = fmaf(v[m], v[m], ss);
  }
  ss = df2b_block_sum<16>(ss, partial);
  const float r = kernels::fast_rsqrt(ss / static_cast<float>(kHidden) + eps);
  for (int m = 0; m < count; ++m) {
    const int i = t + 512 * m;
    const float z = v[m] * r * nw[m];
    out_bf16[static_cast<long long>(n) * kHidden + i] = df2b_to_bf16(z);
    if (out_f32) out_f32[static_cast<long long>(n) * kHidden + i] = z;
  }
}

__global__ void __launch_bounds__(512) norm_draft_pack_kernel(const float* src, const float* norm_w, float eps,
                                                              int src_slot_stride, int rows_per_slot,
                                                              uint16_t* out_bf16, Q81* out_q, float* out_f32) {
  __shared__ float partial[16];
  __shared__ float z_row[kHidden];
  kernels::launch_dependents();
  const int k = blockIdx.x, t = threadIdx.x, count = df2b_wide_count(t);
  float nw[5];
  for (int m = 0; m < count; ++m) nw[m] = norm_w[t + 512 * m];
  kernels::grid_dependency_wait();
  const int slot = k / rows_per_slot, r = k - slot * rows_per_slot;
  const float* row = src + (static_cast<long long>(slot) * src_slot_stride + r + 1) * kHidden;
  float v[5];
  float ss = 0.0f;
  for (int m = 0; m < count; ++m) {
    v[m] = row[t + 512 * m];
    ss = fmaf(v[m], v[m], ss);
  }
  ss = df2b_block_sum<16>(ss, partial);
  const float rs = kernels::fast_rsqrt(ss / static_cast<float>(kHidden) + eps);
  for (int m = 0; m < count; ++m) {
    const int i = t + 512 * m;
    const float z = v[m] * rs * nw[m];
    z_row[i] = z;
    out_bf16[static_cast<long long>(k) * kHidden + i] = df2b_to_bf16(z);
    if (out_f32) out_f32[static_cast<long long>(k) * kHidden + i] = z;
  }
  if (!out_q) return;
  __syncthreads();
  const int warp = t / 32, lane = t % 32;
  for (int b = warp; b < kHidden / 32; b += 16) {
    const float z = z_row[32 * b + lane];
    float a = fabsf(z), s = z;
    for (int off = 16; off >= 1; off /= 2) {
      a = fmaxf(a, __shfl_xor_sync(0xffffffffu, a, off));
      s += __shfl_xor_sync(0xffffffffu, s, off);
    }
    const float d = fminf(a / 127.0f, 65504.0f);
    const int q = a > 0.0f ? static_cast<int>(fminf(fmaxf(roundf(z / d), -127.0f), 127.0f)) : 0;
    Q81& out = out_q[static_cast<long long>(k) * (kHidden / 32) + b];
    out.qs[lane] = static_cast<int8_t>(q);
    if (lane == 0) {
      out.d = __half_as_ushort(__float2half_rn(a > 0.0f ? d : 0.0f));
      out.s = __half_as_ushort(__float2half_rn(a > 0.0f ? fminf(fmaxf(s, -65504.0f), 65504.0f) : 0.0f));
    }
  }
}

__global__ void __launch_bounds__(256) pack_tap_bf16_kernel(const float* src, long long tap_stride, uint16_t* out) {
  kernels::launch_dependents();
  kernels::grid_dependency_wait();
  const int row = blockIdx.x, y = blockIdx.y, tap = y / 9, v = (y % 9) * 256 + threadIdx.x;
  out[static_cast<long long>(row) * (kDf2Taps * kHidden) + tap * kHidden + v] =
      df2b_to_bf16(src[tap * tap_stride + static_cast<long long>(row) * kHidden + v]);
}

constexpr int kFcBlocks = kDf2Taps * kHidden / 32;  // 288 blocks a projection row

__global__ void __launch_bounds__(256) split_fc_q8_kernel(const uint8_t* src, uint8_t* dst) {
  const long long g = static_cast<long long>(blockIdx.x) * 256 + threadIdx.x;
  if (g >= static_cast<long long>(kHidden) * kFcBlocks) return;
  const long long row = g / kFcBlocks;
  const int b = static_cast<int>(g % kFcBlocks), tap = b / 72;
  const uint8_t* from = src + g * 34;
  uint8_t* to = dst + ((tap * static_cast<long long>(kHidden) + row) * 72 + b % 72) * 34;
  for (int i = 0; i < 34; ++i) to[i] = from[i];
}

void df2b_finish(const char* operation, cudaStream_t stream) {
  if (stream == nullptr) cudaDeviceSynchronize();
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess)
    throw std::runtime_error(std::string("inkling2 dflash2 ") + operation + ": " + cudaGetErrorString(e));
}

kernels::LaunchShape df2b_shape(dim3 grid, int block, cudaStream_t stream) {
  kernels::LaunchShape shape;
  shape.grid = grid;
  shape.block = dim3(static_cast<unsigned>(block));
  shape.stream = stream;
  return shape;
}

}  // namespace

void make_mask(const uint16_t* emb, int mask_token, const float* norm_w, float eps, float* out, cudaStream_t stream) {
  kernels::launch(df2b_shape(dim3(1), 256, stream), make_mask_kernel, emb, mask_token, norm_w, eps, out);
  df2b_finish("make_mask", stream);
}

void block_inputs_batch(const uint16_t* emb, const int* tok_pos, const float* norm_w, float eps,
                        const float* mask_row, int rows_per_slot, int n_slots, float* out, cudaStream_t stream) {
  if (rows_per_slot <= 0 || n_slots <= 0) return;
  kernels::launch_dependent(dim3(rows_per_slot, n_slots), dim3(256), 0, stream, block_inputs_batch_kernel, emb,
                            tok_pos, norm_w, eps, mask_row, rows_per_slot, out);
  df2b_finish("block_inputs_batch", stream);
}

void block_qk_prep_batch(const float* q, const float* k, const float* v, const float* q_norm, const float* k_norm,
                         float eps, float theta, const int* tok_pos, int rows_per_slot, int n_slots, float* q_out,
                         const DsBatchKv& kv, long long cache_len, cudaStream_t stream) {
  if (rows_per_slot * n_slots <= 0) return;
  kernels::launch_dependent(dim3(rows_per_slot * n_slots, kDf2QueryHeads + 8), dim3(128), 0, stream,
                            df2_qk_prep_batch_kernel, q, k, v, q_norm, k_norm, eps, dspark_rope_freq(theta), tok_pos,
                            rows_per_slot, q_out, kv, cache_len);
  df2b_finish("block_qk_prep_batch", stream);
}

void conv2_pack(const float* x, const float* dyn, long long dyn_stride, const float* w, int seg_len, int n_segs,
                uint16_t* out_bf16, float* out_f32, cudaStream_t stream) {
  if (seg_len <= 0 || n_segs <= 0) return;
  kernels::launch_dependent(dim3(seg_len * n_segs), dim3(256), 0, stream, conv2_pack_kernel, x, dyn, dyn_stride, w,
                            seg_len, out_bf16, out_f32);
  df2b_finish("conv2_pack", stream);
}

void conv2_add(const float* x, const float* dyn, long long dyn_stride, const float* w, int seg_len, int n_segs,
               float* h, cudaStream_t stream) {
  if (seg_len <= 0 || n_segs <= 0) return;
  kernels::launch_dependent(dim3(seg_len * n_segs), dim3(256), 0, stream, conv2_add_kernel, x, dyn, dyn_stride, w,
                            seg_len, h);
  df2b_finish("conv2_add", stream);
}

void conv2_add_norm_pack(const float* x, const float* dyn, long long dyn_stride, const float* w, int seg_len,
                         int n_segs, float* h, const float* norm_w, float eps, uint16_t* out_bf16, float* out_f32,
                         cudaStream_t stream) {
  if (seg_len <= 0 || n_segs <= 0) return;
  kernels::launch_dependent(dim3(seg_len * n_segs), dim3(512), 0, stream, conv2_add_norm_pack_kernel, x, dyn,
                            dyn_stride, w, seg_len, h, norm_w, eps, out_bf16, out_f32);
  df2b_finish("conv2_add_norm_pack", stream);
}

void norm_draft_pack(const float* src, const float* norm_w, float eps, int src_slot_stride, int n_slots,
                     int rows_per_slot, uint16_t* out_bf16, Q81* out_q, float* out_f32, cudaStream_t stream) {
  if (n_slots <= 0 || rows_per_slot <= 0) return;
  kernels::launch_dependent(dim3(n_slots * rows_per_slot), dim3(512), 0, stream, norm_draft_pack_kernel, src, norm_w,
                            eps, src_slot_stride, rows_per_slot, out_bf16, out_q, out_f32);
  df2b_finish("norm_draft_pack", stream);
}

void pack_tap_bf16(const float* src, long long tap_stride, int n_rows, uint16_t* out, cudaStream_t stream) {
  if (n_rows <= 0) return;
  kernels::launch_dependent(dim3(n_rows, 36), dim3(256), 0, stream, pack_tap_bf16_kernel, src, tap_stride, out);
  df2b_finish("pack_tap_bf16", stream);
}

void split_fc_q8(const void* src, void* dst, cudaStream_t stream) {
  kernels::launch(df2b_shape(dim3(2592), 256, stream), split_fc_q8_kernel, static_cast<const uint8_t*>(src),
                  static_cast<uint8_t*>(dst));
  df2b_finish("split_fc_q8", stream);
}

}  // namespace trevik::models::inkling2
