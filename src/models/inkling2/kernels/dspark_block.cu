// The DSpark block stack's kernels: block inputs (solo and batched), the query/key preparation
// with the key/value store, the commit of accepted rows, the mix of the target's four feature
// streams into the drafter's streams and its feature ring, the combine of a hidden row with the
// Markov term, the packing of draft rows and the load-time split of the recurrent weight.
#include <cuda_fp16.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "models/inkling2/kernels/dspark.h"
#include "models/inkling2/kernels/dspark_device.cuh"
#include "trevik/kernels/butterfly.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::inkling2 {
namespace {

__device__ __forceinline__ float dsb_bf16(uint16_t b) { return __uint_as_float(static_cast<uint32_t>(b) << 16); }

// Sum over 256 threads: warp butterflies, then the eight warp partials in order from 0.
__device__ float dsb_sum256(float part, float* shared8) {
  for (int off = 16; off >= 1; off /= 2) part += __shfl_xor_sync(0xffffffffu, part, off);
  if (threadIdx.x % 32 == 0) shared8[threadIdx.x / 32] = part;
  __syncthreads();
  float s = 0.0f;
  for (int w = 0; w < 8; ++w) s += shared8[w];
  __syncthreads();
  return s;
}

// Row r of one block (block_inputs and its batched form).
__device__ void dsb_block_row(const uint16_t* emb, int token, int position, const float* norm_w, float eps,
                              const float* mask_emb, int r, float* out, int* tok_out, float* m_zero,
                              const float* ring, int ring_len, float* feat_out, const uint16_t* mkv_emb,
                              uint16_t* mkv_out) {
  __shared__ float partial[8];
  const int t = threadIdx.x;
  if (r == 0) {
    const uint16_t* row = emb + static_cast<long long>(token) * kHidden;
    float x[9];
    float ss = 0.0f;
    for (int m = 0; m < 9; ++m) {
      x[m] = dsb_bf16(row[t + 256 * m]);
      ss = fmaf(x[m], x[m], ss);
    }
    ss = dsb_sum256(ss, partial);
    const float rs = kernels::fast_rsqrt(ss / static_cast<float>(kHidden) + eps);
    for (int m = 0; m < 9; ++m) out[t + 256 * m] = x[m] * rs * norm_w[t + 256 * m];
  } else {
    for (int i = t; i < kHidden; i += 256) out[i] = mask_emb[i];
  }
  if (r != 1) return;
  if (t == 0) *tok_out = token;
  m_zero[t] = 0.0f;
  if (t < 32) {
    const uint4* src = reinterpret_cast<const uint4*>(mkv_emb + static_cast<long long>(token) * kDsparkRank);
    reinterpret_cast<uint4*>(mkv_out)[t] = src[t];
  }
  // Callers pass positions of at least 1; a position 0 takes the ring's last row, not row -1.
  const int slot = ((position - 1) % ring_len + ring_len) % ring_len;
  for (int i = t; i < kHidden; i += 256) feat_out[i] = ring[static_cast<long long>(slot) * kHidden + i];
}

__global__ void __launch_bounds__(256) ds_block_inputs_kernel(const uint16_t* emb, const int* tok_pos,
                                                           const float* norm_w, float eps, const float* mask_emb,
                                                           float* out, int* pos3, int* tok_out, float* m_zero,
                                                           const float* ring, int ring_len, float* feat_out,
                                                           const uint16_t* mkv_emb, uint16_t* mkv_out) {
  const int r = blockIdx.x, token = tok_pos[0], position = tok_pos[1];
  if (pos3 && threadIdx.x < 3) pos3[r * 3 + threadIdx.x] = position + r;
  dsb_block_row(emb, token, position, norm_w, eps, mask_emb, r, out + static_cast<long long>(r) * kHidden, tok_out,
                m_zero, ring, ring_len, feat_out, mkv_emb, mkv_out);
}

__global__ void __launch_bounds__(256) ds_block_inputs_batch_kernel(const uint16_t* emb, const int* tok_pos,
                                                                 const float* norm_w, float eps,
                                                                 const float* mask_emb, int n_rows, float* out,
                                                                 int* tok_out, float* m_zero, DsBatchFr rings,
                                                                 int ring_len, float* feat_out,
                                                                 const uint16_t* mkv_emb, uint16_t* mkv_out) {
  const int r = blockIdx.x, s = blockIdx.y;
  dsb_block_row(emb, tok_pos[2 * s], tok_pos[2 * s + 1], norm_w, eps, mask_emb, r,
                out + (static_cast<long long>(s) * n_rows + r) * kHidden, tok_out + s, m_zero + s * 512,
                rings.ring[s], ring_len, feat_out + static_cast<long long>(s) * kHidden, mkv_emb,
                mkv_out + s * kDsparkRank);
}

__global__ void __launch_bounds__(128) ds_qk_prep_batch_kernel(const float* q, const float* k, const float* v,
                                                               const float* q_norm, const float* k_norm, float eps,
                                                               DsRopeFreq freq, const int* tok_pos,
                                                               int rows_per_slot, float* q_out, DsBatchKv kv,
                                                               long long cache_len) {
  kernels::grid_dependency_wait();
  __shared__ float shared4[4];
  __shared__ float n128[128];
  const int row = blockIdx.x, h = blockIdx.y, t = threadIdx.x;
  const int slot = row / rows_per_slot;
  const int p = tok_pos[2 * slot + 1] + (row - slot * rows_per_slot);
  if (h < kDsQueryHeads) {
    const long long e = (static_cast<long long>(row) * kDsQueryHeads + h) * 128 + t;
    q_out[e] = ds_dev::norm_rotate<false>(q[e], q_norm, eps, freq, p, shared4, n128);
    return;
  }
  const int kh = h - kDsQueryHeads;
  const long long e = (static_cast<long long>(row) * 8 + kh) * 128 + t;
  const float kx = ds_dev::norm_rotate<false>(k[e], k_norm, eps, freq, p, shared4, n128);
  ds_dev::store_kv_row(kv.k[slot], kv.v[slot], kv.k_scale[slot], kv.v_scale[slot], ds_dev::cache_row(p, cache_len),
                       kh, kx, v[e], shared4);
}

// The segment of `row`: the largest i with start_i <= row.
__device__ __forceinline__ int dsb_segment(const int* segs, int row) {
  if (!segs) return 0;
  const int n = segs[0];
  if (n < 2) return 0;
  if (n <= 8) {
    int i = 0;
    while (i < n - 1 && segs[1 + i + 1] <= row) ++i;
    return i;
  }
  int lo = 0, hi = n - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (segs[1 + mid] <= row)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

__global__ void __launch_bounds__(128) ds_kv_commit_batch_kernel(const float* k, const float* v, const float* k_norm,
                                                              float eps, DsRopeFreq freq, const int* positions,
                                                              DsCommitSegs segs, long long cache_len) {
  kernels::grid_dependency_wait();
  __shared__ float shared4[4];
  __shared__ float n128[128];
  const int row = blockIdx.x, kh = blockIdx.y, t = threadIdx.x;
  const int s = dsb_segment(segs.segs, row);
  const int p = positions[row];
  const long long e = (static_cast<long long>(row) * 8 + kh) * 128 + t;
  const float kx = ds_dev::norm_rotate<false>(k[e], k_norm, eps, freq, p, shared4, n128);
  ds_dev::store_kv_row(segs.k[s], segs.v[s], segs.k_scale[s], segs.v_scale[s], ds_dev::cache_row(p, cache_len), kh,
                       kx, v[e], shared4);
}

// Stream y of row `row`: the fused mix of the four inputs, then its norm.
__device__ void dsb_mix_row(const float* in, long long in_stride, const DsMixArgs& a, int row, int y, float* dst) {
  __shared__ float partial[8];
  const int t = threadIdx.x;
  float m[9];
  float ss = 0.0f;
  for (int j = 0; j < 9; ++j) {
    const int i = t + 256 * j;
    float acc = 0.0f;
    for (int s = 0; s < 4; ++s) acc = fmaf(a.mix[y * 4 + s], in[s * in_stride + static_cast<long long>(row) * kHidden + i], acc);
    m[j] = acc;
    ss = fmaf(acc, acc, ss);
  }
  ss = dsb_sum256(ss, partial);
  const float r = kernels::fast_rsqrt(ss / static_cast<float>(kHidden) + a.eps);
  if (!dst) return;
  for (int j = 0; j < 9; ++j) dst[t + 256 * j] = m[j] * r * a.norm[y][t + 256 * j];
}

__global__ void __launch_bounds__(256) ds_mix_kernel(const float* in, long long in_stride, int n_rows, DsMixArgs a,
                                                  float* out, long long out_stride, const int* positions,
                                                  float* ring, int ring_len, int* pos3) {
  const int row = blockIdx.x, y = blockIdx.y;
  float* dst = nullptr;
  if (y < 3) {
    dst = out + y * out_stride + static_cast<long long>(row) * kHidden;
  } else if (row + ring_len >= n_rows) {  // otherwise a later row of this call owns the ring row
    dst = ring + static_cast<long long>(positions[row] % ring_len) * kHidden;
  }
  if (y == 0 && pos3 && threadIdx.x < 3) pos3[row * 3 + threadIdx.x] = positions[row];
  dsb_mix_row(in, in_stride, a, row, y, dst);
}

__global__ void __launch_bounds__(256) ds_mix_batch_kernel(const float* in, long long in_stride, DsMixArgs a,
                                                        float* out, long long out_stride, const int* positions,
                                                        DsCommitSegs segs, int ring_len) {
  kernels::grid_dependency_wait();
  const int row = blockIdx.x, y = blockIdx.y;
  float* dst = y < 3 ? out + y * out_stride + static_cast<long long>(row) * kHidden
                     : segs.ring[dsb_segment(segs.segs, row)] + static_cast<long long>(positions[row] % ring_len) * kHidden;
  dsb_mix_row(in, in_stride, a, row, y, dst);
}

__global__ void __launch_bounds__(256) ds_combine_h_kernel(const float* base, const float* m, const uint16_t* u,
                                                        const float* bias, int row_off, int row_stride, Q81* out) {
  __shared__ float sm[kDsparkRank];
  __shared__ float hs[32];
  const int x = blockIdx.x, row = blockIdx.y, t = threadIdx.x, warp = t / 32, lane = t % 32;
  sm[t] = m[static_cast<long long>(row) * kDsparkRank + t];
  __syncthreads();
  for (int j = 0; j < 4; ++j) {
    const int o = 32 * x + 4 * warp + j;
    const uint16_t* ur = u + static_cast<long long>(o) * kDsparkRank + 8 * lane;
    float dot = 0.0f;
    for (int pr = 0; pr < 4; ++pr)
      dot += dsb_bf16(ur[2 * pr]) * sm[8 * lane + 2 * pr] + dsb_bf16(ur[2 * pr + 1]) * sm[8 * lane + 2 * pr + 1];
    dot = kernels::butterfly_sum(dot);
    if (lane == 0)
      hs[4 * warp + j] = dot + (base[(static_cast<long long>(row_off) + static_cast<long long>(row_stride) * row) * kHidden + o] + bias[o]);
  }
  __syncthreads();
  if (warp != 0) return;
  const float h = hs[lane];
  float a = fabsf(h), s = h;
  kernels::butterfly2<kernels::ButterflyMax, kernels::ButterflyAdd>(a, s);
  Q81& blk = out[static_cast<long long>(row) * 72 + x];
  if (a == 0.0f) {
    blk.qs[lane] = 0;
    if (lane == 0) blk.d = blk.s = 0;
    return;
  }
  const float d = fminf(a / 127.0f, 65504.0f);
  const float hd = h / d;
  blk.qs[lane] = static_cast<int8_t>(fminf(fmaxf(truncf(hd + copysignf(0.5f, hd)), -127.0f), 127.0f));
  if (lane == 0) {
    blk.d = __half_as_ushort(__float2half_rn(d));
    blk.s = __half_as_ushort(__float2half_rn(fminf(fmaxf(s, -65504.0f), 65504.0f)));
  }
}

__global__ void __launch_bounds__(256) ds_pack_draft_rows_kernel(const float* src, int src_slot_stride, int dst_row_off,
                                                              int n_rows, float* dst) {
  kernels::grid_dependency_wait();
  const int k = blockIdx.x, s = k / n_rows, r = k - s * n_rows;
  const auto* from = reinterpret_cast<const float4*>(src + (static_cast<long long>(s) * src_slot_stride + 1 + r) * kHidden);
  auto* to = reinterpret_cast<float4*>(dst + ((static_cast<long long>(s) + dst_row_off) * n_rows + r) * kHidden);
  for (int i = threadIdx.x; i < kHidden / 4; i += 256) to[i] = from[i];
}

__global__ void __launch_bounds__(256) ds_split_rnn_kernel(const uint16_t* w, uint16_t* a, uint16_t* b, uint16_t* c) {
  const long long row = blockIdx.x;
  const uint16_t* src = w + row * 5120;
  for (int i = threadIdx.x; i < 5120; i += 256) {
    if (i < 512)
      a[row * 512 + i] = src[i];
    else if (i < 2816)
      b[row * kHidden + i - 512] = src[i];
    else
      c[row * kHidden + i - 2816] = src[i];
  }
}

void dsb_check(const char* operation) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess)
    throw std::runtime_error(std::string("inkling2 dspark ") + operation + ": " + cudaGetErrorString(e));
}

kernels::LaunchShape dsb_shape(dim3 grid, int block, cudaStream_t stream) {
  kernels::LaunchShape shape;
  shape.grid = grid;
  shape.block = dim3(static_cast<unsigned>(block));
  shape.stream = stream;
  return shape;
}

}  // namespace

DsRopeFreq dspark_rope_freq(float theta) {
  DsRopeFreq f;
  for (int i = 0; i < 64; ++i) f.freq[i] = static_cast<float>(std::pow(static_cast<double>(theta), -2.0 * i / 128.0));
  return f;
}

void dspark_block_inputs(const uint16_t* emb, const int* tok_pos, const float* norm_w, float eps,
                         const float* mask_emb, int n_rows, float* out, int* pos3, int* tok_out, float* m_zero,
                         const float* ring, int ring_len, float* feat_out, const uint16_t* mkv_emb, uint16_t* mkv_out,
                         cudaStream_t stream) {
  if (n_rows < 3) throw std::runtime_error("inkling2 dspark block inputs: a block of at least three rows");
  if (ring_len < 1) throw std::runtime_error("inkling2 dspark block inputs: a feature ring of no rows");
  kernels::launch(dsb_shape(dim3(n_rows), 256, stream), ds_block_inputs_kernel, emb, tok_pos, norm_w, eps, mask_emb, out,
                  pos3, tok_out, m_zero, ring, ring_len, feat_out, mkv_emb, mkv_out);
  dsb_check("block inputs");
}

void dspark_block_inputs_batch(const uint16_t* emb, const int* tok_pos, const float* norm_w, float eps,
                               const float* mask_emb, int n_rows, int n_slots, float* out, int* tok_out,
                               float* m_zero, const DsBatchFr& rings, int ring_len, float* feat_out,
                               const uint16_t* mkv_emb, uint16_t* mkv_out, cudaStream_t stream) {
  if (n_slots <= 0) return;
  if (n_slots > kDsSlots || n_rows < 2 || ring_len < 1)
    throw std::runtime_error("inkling2 dspark block inputs batch: " + std::to_string(n_slots) + " slots of " +
                             std::to_string(n_rows) + " rows over a ring of " + std::to_string(ring_len));
  kernels::launch(dsb_shape(dim3(n_rows, n_slots), 256, stream), ds_block_inputs_batch_kernel, emb, tok_pos, norm_w, eps,
                  mask_emb, n_rows, out, tok_out, m_zero, rings, ring_len, feat_out, mkv_emb, mkv_out);
  dsb_check("block inputs batch");
}

void dspark_block_qk_prep_batch(const float* q, const float* k, const float* v, const float* q_norm,
                                const float* k_norm, float eps, float theta, const int* tok_pos, int rows_per_slot,
                                int n_slots, float* q_out, const DsBatchKv& kv, long long cache_len,
                                cudaStream_t stream) {
  if (n_slots <= 0 || rows_per_slot <= 0) return;
  if (n_slots > kDsSlots) throw std::runtime_error("inkling2 dspark block qk prep batch: more slots than a call takes");
  kernels::launch_dependent(dim3(rows_per_slot * n_slots, kDsQueryHeads + 8), dim3(128), 0, stream,
                            ds_qk_prep_batch_kernel, q, k, v, q_norm, k_norm, eps, dspark_rope_freq(theta), tok_pos,
                            rows_per_slot, q_out, kv, cache_len);
  dsb_check("block qk prep batch");
}

void dspark_kv_commit_batch(const float* k, const float* v, const float* k_norm, float eps, float theta,
                            const int* positions, int n_rows, const DsCommitSegs& segs, long long cache_len,
                            cudaStream_t stream) {
  if (n_rows <= 0) return;
  kernels::launch_dependent(dim3(n_rows, 8), dim3(128), 0, stream, ds_kv_commit_batch_kernel, k, v, k_norm, eps,
                            dspark_rope_freq(theta), positions, segs, cache_len);
  dsb_check("kv commit batch");
}

void dspark_mix(const float* in, long long in_stride, int n_rows, const DsMixArgs& args, float* out,
                long long out_stride, const int* positions, float* ring, int ring_len, int* pos3, cudaStream_t stream) {
  if (n_rows <= 0) return;
  if (ring_len < 1) throw std::runtime_error("inkling2 dspark mix: a feature ring of no rows");
  kernels::launch(dsb_shape(dim3(n_rows, 4), 256, stream), ds_mix_kernel, in, in_stride, n_rows, args, out, out_stride,
                  positions, ring, ring_len, pos3);
  dsb_check("mix");
}

void dspark_mix_batch(const float* in, long long in_stride, int n_rows, const DsMixArgs& args, float* out,
                      long long out_stride, const int* positions, const DsCommitSegs& segs, int ring_len,
                      cudaStream_t stream) {
  if (n_rows <= 0) return;
  if (ring_len < 1) throw std::runtime_error("inkling2 dspark mix batch: a feature ring of no rows");
  kernels::launch_dependent(dim3(n_rows, 4), dim3(256), 0, stream, ds_mix_batch_kernel, in, in_stride, args, out,
                            out_stride, positions, segs, ring_len);
  dsb_check("mix batch");
}

void dspark_combine_h(const float* base, const float* m, const uint16_t* u, const float* bias, Q81* out,
                      cudaStream_t stream) {
  kernels::launch(dsb_shape(dim3(72, 1), 256, stream), ds_combine_h_kernel, base, m, u, bias, 0, 1, out);
  dsb_check("combine h");
}

void dspark_combine_h_batch(const float* base, const float* m, const uint16_t* u, const float* bias, int row_off,
                            int row_stride, int n, Q81* out, cudaStream_t stream) {
  if (n <= 0) return;
  kernels::launch(dsb_shape(dim3(72, n), 256, stream), ds_combine_h_kernel, base, m, u, bias, row_off, row_stride, out);
  dsb_check("combine h batch");
}

void dspark_pack_draft_rows(const float* src, int src_slot_stride, int n_slots, int dst_row_off, int n_rows,
                            float* dst, cudaStream_t stream) {
  if (n_slots <= 0 || n_rows <= 0) return;
  kernels::launch_dependent(dim3(n_slots * n_rows), dim3(256), 0, stream, ds_pack_draft_rows_kernel, src,
                            src_slot_stride, dst_row_off, n_rows, dst);
  dsb_check("pack draft rows");
}

void dspark_split_rnn(const uint16_t* w, uint16_t* a, uint16_t* b, uint16_t* c, cudaStream_t stream) {
  kernels::launch(dsb_shape(dim3(768), 256, stream), ds_split_rnn_kernel, w, a, b, c);
  dsb_check("split");
}

}  // namespace trevik::models::inkling2
