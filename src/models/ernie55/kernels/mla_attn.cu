// MLA sparse attention in latent space: query absorption through the key rows of the
// up-projection, the softmax with sink over each row's position list, and the value rows'
// projection; split decode forms with their reduction, one-kernel forms, and the prompt path's
// attention over pre-absorbed queries (8 heads a block, or 32 on tensor cores).
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <stdexcept>

#include "models/ernie55/kernels/hca_attn.h"
#include "models/ernie55/kernels/hca_device.h"
#include "models/ernie55/kernels/mla.h"
#include "platform/device_caches.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::ernie55 {
namespace {

constexpr int kLat = 512, kRope = 64, kRow = kLat + kRope;

// Weight (row, column c) of head h: its block's scale times its int8.
__device__ __forceinline__ float w_val(const void* W, int h, int rows_per_head, int row, int c, int cols) {
  const uint8_t* r = static_cast<const uint8_t*>(W) +
                     (static_cast<int64_t>(h) * rows_per_head + row) * (cols / 32 * 34) + (c / 32) * 34;
  const float d = __half2float(__ushort_as_half(*reinterpret_cast<const uint16_t*>(r)));
  return d * static_cast<float>(static_cast<int8_t>(r[2 + c % 32]));
}

// Latent value i (i < latent) or rotary key value latent + i' of position x.
__device__ __forceinline__ float row_value(const void* cache, int64_t x, int i, int latent, int rope, bool fp8) {
  if (!fp8) {
    return __half2float(__ushort_as_half(static_cast<const uint16_t*>(cache)[x * (latent + rope) + i]));
  }
  const uint8_t* r = static_cast<const uint8_t*>(cache) + x * kLatentFp8RowBytes;
  if (i < latent) return e4m3_value(r[i]) * reinterpret_cast<const float*>(r + latent)[i / 128];
  return __bfloat162float(
      __ushort_as_bfloat16(reinterpret_cast<const uint16_t*>(r + latent + 4 * (latent / 128))[i - latent]));
}

__device__ __forceinline__ float score_scale(int nope) {
  return 1.0f / sqrtf(static_cast<float>(nope + kRope));
}

// qa[c] = sum over i < NOPE of q_i W_UK[h][i][c], in order i.
template <int NOPE>
__device__ __forceinline__ float absorb_col(const float* qn, const void* W, int h, int rows_per_head, int c) {
  float a = 0.0f;
  for (int i = 0; i < NOPE; ++i) a = fmaf(qn[i], w_val(W, h, rows_per_head, i, c, kLat), a);
  return a;
}

template <int NOPE, int V>
__global__ void __launch_bounds__(256) dsa_absorb_kernel(const float* q, const void* W, int n_head, float* qbuf) {
  __shared__ float qn[NOPE];
  const int h = blockIdx.x;
  const int64_t t = blockIdx.y;
  for (int i = threadIdx.x; i < NOPE; i += 256) qn[i] = q[(t * n_head + h) * (NOPE + kRope) + i];
  __syncthreads();
  for (int c = threadIdx.x; c < kLat; c += 256)
    qbuf[(t * n_head + h) * kLat + c] = absorb_col<NOPE>(qn, W, h, NOPE + V, c);
}

template <int NOPE, int V>
__global__ void __launch_bounds__(256)
    dsa_absorb_multi_kernel(const float* q, const void* W, int n_head, int rows, float* qbuf) {
  __shared__ float qn[8][NOPE];
  kernels::grid_dependency_wait();
  const int h = blockIdx.x, c = blockIdx.y * 256 + threadIdx.x;
  for (int e = threadIdx.x; e < rows * NOPE; e += 256)
    qn[e / NOPE][e % NOPE] = q[(static_cast<int64_t>(e / NOPE) * n_head + h) * (NOPE + kRope) + e % NOPE];
  __syncthreads();
  for (int t = 0; t < rows; ++t) qbuf[(static_cast<int64_t>(t) * n_head + h) * kLat + c] = absorb_col<NOPE>(qn[t], W, h, NOPE + V, c);
}

// One warp a head over list entries [e0, e1) of a row, staged STAGE rows at a time (the block's
// 8 heads share them). Lane l holds qa[l + 32 j] and the rotary query values l, l + 32.
// skip_negative: negative entries are passed over; otherwise the first one ends the walk.
template <int STAGE>
__device__ __forceinline__ void mla_keys(const void* cache, bool fp8, const int32_t* lst, int e0, int e1,
                                         bool skip_negative, float scale, const float (&qa)[16], float qr0,
                                         float qr1, float (&acc)[16], Online& st, float (*tile)[kRow],
                                         int* staged, bool active) {
  const int lane = threadIdx.x & 31;
  for (int base = e0; base < e1;) {
    __syncthreads();
    if (threadIdx.x == 0) {
      int n = 0, e = base;
      for (; e < e1 && n < STAGE; ++e) {
        const int x = lst[e];
        if (x < 0) {
          if (skip_negative) continue;
          e = e1;
          break;
        }
        staged[n++] = x;
      }
      staged[STAGE] = n;
      staged[STAGE + 1] = e;
    }
    __syncthreads();
    const int n = staged[STAGE];
    base = staged[STAGE + 1];
    for (int el = threadIdx.x; el < n * kRow; el += 256) {
      const int r = el / kRow, i = el % kRow;
      tile[r][i] = row_value(cache, staged[r], i, kLat, kRope, fp8);
    }
    __syncthreads();
    if (!active) continue;
    for (int r = 0; r < n; ++r) {
      float dot = 0.0f;
      for (int j = 0; j < 16; ++j) dot = fmaf(qa[j], tile[r][lane + 32 * j], dot);
      dot = fmaf(qr0, tile[r][kLat + lane], dot);
      dot = fmaf(qr1, tile[r][kLat + lane + 32], dot);
      dot = warp_sum(dot);
      float alpha, beta;
      st.step(dot * scale, alpha, beta);
      for (int j = 0; j < 16; ++j) acc[j] = acc_step(acc[j], alpha, beta, tile[r][lane + 32 * j]);
    }
  }
}

// The split walk of one (head group, split, row) block; fp8_only takes the entry range from
// min(pos + 1, count) and passes over negative entries.
template <int NOPE, int STAGE>
__device__ __forceinline__ void split_walk(const float* q, const float* qbuf, const void* cache, const float* sinks,
                                           const int32_t* list, int n_head, int count, bool fp8, int S,
                                           float* partials, int entries, bool skip_negative) {
  __shared__ float tile[STAGE][kRow];
  __shared__ int staged[STAGE + 2];
  const int h = 8 * blockIdx.x + (threadIdx.x >> 5), lane = threadIdx.x & 31;
  const int split = blockIdx.y;
  const int64_t t = blockIdx.z;
  const bool active = h < n_head;
  float qa[16], acc[16], qr0 = 0.0f, qr1 = 0.0f;
  for (int j = 0; j < 16; ++j) qa[j] = active ? qbuf[(t * n_head + h) * kLat + lane + 32 * j] : 0.0f, acc[j] = 0.0f;
  if (active) {
    const float* qr = q + (t * n_head + h) * (NOPE + kRope) + NOPE;
    qr0 = qr[lane], qr1 = qr[lane + 32];
  }
  const int per = (entries + S - 1) / S;
  const int e0 = split * per < entries ? split * per : entries;
  const int e1 = e0 + per < entries ? e0 + per : entries;
  Online st;
  st.start(active ? sinks[h] : 0.0f, split == 0);
  mla_keys<STAGE>(cache, fp8, list + t * count, e0, e1, skip_negative, score_scale(NOPE), qa, qr0, qr1, acc, st, tile,
                  staged, active);
  if (!active) return;
  float* rec = partials + ((t * n_head + h) * S + split) * kSplitRecordFloats;
  if (lane == 0) rec[0] = st.m, rec[1] = st.l;
  for (int j = 0; j < 16; ++j) rec[2 + lane + 32 * j] = acc[j];
}

template <int NOPE>
__global__ void __launch_bounds__(256)
    dsa_attention_split_kernel(const float* q, const float* qbuf, const void* cache, const float* sinks,
                               const int32_t* list, int n_head, int count, bool fp8, int S, float* partials) {
  split_walk<NOPE, 4>(q, qbuf, cache, sinks, list, n_head, count, fp8, S, partials, count, false);
}

template <int NOPE, int STAGE>
__global__ void __launch_bounds__(256)
    dsa_attention_split_fp8_kernel(const float* q, const float* qbuf, const void* cache, const float* sinks,
                                   const int32_t* list, const int32_t* pos, int n_head, int count, int S,
                                   float* partials) {
  kernels::grid_dependency_wait();
  const int entries = pos[blockIdx.z] + 1 < count ? pos[blockIdx.z] + 1 : count;
  split_walk<NOPE, STAGE>(q, qbuf, cache, sinks, list, n_head, count, true, S, partials, entries, true);
}

// lat of (h, t) from its S records into lat (shared or global), threads at stride blockDim.
__device__ __forceinline__ void reduce_records(const float* rec, int S, float* lat) {
  float M = -INFINITY;
  for (int s = 0; s < S; ++s) M = fmaxf(M, rec[s * kSplitRecordFloats]);
  float L = 0.0f;
  for (int s = 0; s < S; ++s)
    if (rec[s * kSplitRecordFloats + 1] > 0.0f) L = fmaf(rec[s * kSplitRecordFloats + 1], expf(rec[s * kSplitRecordFloats] - M), L);
  const float inv = 1.0f / L;
  for (int c = threadIdx.x; c < kLat; c += blockDim.x) {
    float a = 0.0f;
    for (int s = 0; s < S; ++s)
      if (rec[s * kSplitRecordFloats + 1] > 0.0f)
        a = fmaf(rec[s * kSplitRecordFloats + 2 + c], expf(rec[s * kSplitRecordFloats] - M), a);
    lat[c] = inv * a;
  }
}

__global__ void __launch_bounds__(256) dsa_split_reduce_kernel(const float* partials, int n_head, int S, float* qbuf) {
  kernels::grid_dependency_wait();
  const int h = blockIdx.x;
  const int64_t t = blockIdx.y;
  reduce_records(partials + (t * n_head + h) * S * kSplitRecordFloats, S, qbuf + (t * n_head + h) * kLat);
}

// out value v' of head h from its latent result: sum over c of W_UV[h][v'][c] lat[c], in order c.
template <int NOPE, int V>
__device__ __forceinline__ float uv_value(const void* W, int h, int vv, const float* lat) {
  float a = 0.0f;
  for (int c = 0; c < kLat; ++c) a = fmaf(w_val(W, h, NOPE + V, NOPE + vv, c, kLat), lat[c], a);
  return a;
}

template <int NOPE, int V>
__global__ void __launch_bounds__(256)
    dsa_split_combine_kernel(const float* partials, const void* W, int n_head, int S, float* out) {
  __shared__ float lat[kLat];
  const int h = blockIdx.x;
  const int64_t t = blockIdx.y;
  reduce_records(partials + (t * n_head + h) * S * kSplitRecordFloats, S, lat);
  __syncthreads();
  for (int vv = threadIdx.x; vv < V; vv += 256) out[(t * n_head + h) * V + vv] = uv_value<NOPE, V>(W, h, vv, lat);
}

template <int NOPE, int V>
__global__ void __launch_bounds__(256)
    dsa_uv_multi_kernel(const float* qbuf, const void* W, int n_head, int rows, float* out) {
  __shared__ float lat[kLat];
  kernels::grid_dependency_wait();
  const int h = blockIdx.x;
  for (int t = 0; t < rows; ++t) {
    __syncthreads();
    for (int c = threadIdx.x; c < kLat; c += 256) lat[c] = qbuf[(static_cast<int64_t>(t) * n_head + h) * kLat + c];
    __syncthreads();
    if (threadIdx.x < 16) {
      const int vv = 16 * blockIdx.y + threadIdx.x;
      if (vv < V) out[(static_cast<int64_t>(t) * n_head + h) * V + vv] = uv_value<NOPE, V>(W, h, vv, lat);
    }
  }
}

// Eight heads a block over the whole list; absorption, attention and value rows in one kernel.
template <int NOPE, int V>
__global__ void __launch_bounds__(256)
    dsa_mla_attention_gqa512_kernel(const float* q, const void* cache, const void* W, const float* sinks,
                                    const int32_t* list, int n_head, int count, bool fp8, float* out) {
  __shared__ float tile[4][kRow];  // also the heads' queries, then their latent results
  __shared__ float lats[8][kLat];
  __shared__ int staged[6];
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31, h = 8 * blockIdx.x + warp;
  const int64_t t = blockIdx.y;
  const bool active = h < n_head;
  float* qn = lats[warp];
  if (active)
    for (int i = lane; i < NOPE; i += 32) qn[i] = q[(t * n_head + h) * (NOPE + kRope) + i];
  __syncwarp();
  float qa[16], acc[16], qr0 = 0.0f, qr1 = 0.0f;
  for (int j = 0; j < 16; ++j) qa[j] = active ? absorb_col<NOPE>(qn, W, h, NOPE + V, lane + 32 * j) : 0.0f, acc[j] = 0.0f;
  if (active) {
    const float* qr = q + (t * n_head + h) * (NOPE + kRope) + NOPE;
    qr0 = qr[lane], qr1 = qr[lane + 32];
  }
  Online st;
  st.start(active ? sinks[h] : 0.0f, true);
  mla_keys<4>(cache, fp8, list + t * count, 0, count, false, score_scale(NOPE), qa, qr0, qr1, acc, st, tile, staged,
              active);
  if (!active) return;
  const float inv = 1.0f / st.l;
  __syncwarp();
  for (int j = 0; j < 16; ++j) lats[warp][lane + 32 * j] = acc[j] * inv;
  __syncwarp();
  for (int vv = lane; vv < V; vv += 32) out[(t * n_head + h) * V + vv] = uv_value<NOPE, V>(W, h, vv, lats[warp]);
}

// Any geometry, one head a block: shared q nope, qa, the row, acc, rotary query and key, 16 slots.
__global__ void __launch_bounds__(256)
    dsa_mla_attention_kernel(const float* q, const void* cache, const void* W, const float* sinks, const int32_t* list,
                             int n_head, int nope, int rope, int latent, int v, int count, bool fp8, float* out) {
  float* qn = kernels::dynamic_smem<float>();
  float* qa = qn + nope;
  float* row = qa + latent;
  float* acc = row + latent;
  float* qr = acc + latent;
  float* kr = qr + rope;
  float* slots = kr + rope;
  const int h = blockIdx.x;
  const int64_t t = blockIdx.y;
  const float* qrow = q + (t * n_head + h) * (nope + rope);
  for (int i = threadIdx.x; i < nope; i += 256) qn[i] = qrow[i];
  for (int i = threadIdx.x; i < rope; i += 256) qr[i] = qrow[nope + i];
  __syncthreads();
  for (int c = threadIdx.x; c < latent; c += 256) {
    float a = 0.0f;
    for (int i = 0; i < nope; ++i) a = fmaf(qn[i], w_val(W, h, nope + v, i, c, latent), a);
    qa[c] = a;
    acc[c] = 0.0f;
  }
  const float scale = 1.0f / sqrtf(static_cast<float>(nope + rope));
  Online st;
  st.start(sinks[h], true);
  const int32_t* lst = list + t * count;
  for (int e = 0; e < count; ++e) {
    const int x = lst[e];
    if (x < 0) break;
    __syncthreads();
    for (int c = threadIdx.x; c < latent; c += 256) row[c] = row_value(cache, x, c, latent, rope, fp8);
    for (int i = threadIdx.x; i < rope; i += 256) kr[i] = row_value(cache, x, latent + i, latent, rope, fp8);
    __syncthreads();
    float dot = 0.0f;
    for (int c = threadIdx.x; c < latent; c += 256) dot = fmaf(qa[c], row[c], dot);
    for (int i = threadIdx.x; i < rope; i += 256) dot = fmaf(qr[i], kr[i], dot);
    dot = warp_sum(dot);
    float* sl = slots + 8 * (e & 1);
    if ((threadIdx.x & 31) == 0) sl[threadIdx.x >> 5] = dot;
    __syncthreads();
    float s = 0.0f;
    for (int w = 0; w < 8; ++w) s += sl[w];
    float alpha, beta;
    st.step(s * scale, alpha, beta);
    for (int c = threadIdx.x; c < latent; c += 256) acc[c] = acc_step(acc[c], alpha, beta, row[c]);
  }
  __syncthreads();
  const float inv = 1.0f / st.l;
  for (int c = threadIdx.x; c < latent; c += 256) row[c] = acc[c] * inv;
  __syncthreads();
  for (int vv = threadIdx.x; vv < v; vv += 256) {
    float a = 0.0f;
    for (int c = 0; c < latent; ++c) a = fmaf(w_val(W, h, nope + v, nope + vv, c, latent), row[c], a);
    out[(t * n_head + h) * v + vv] = a;
  }
}

__global__ void __launch_bounds__(128)
    dsa_pack_q_nope_f16_kernel(const float* q, uint16_t* qn, int rows, int n_head, int nope, int rope) {
  const int i = blockIdx.x * 128 + threadIdx.x, h = blockIdx.y;
  const int64_t t = blockIdx.z;
  if (i >= nope) return;
  qn[(static_cast<int64_t>(h) * rows + t) * nope + i] =
      __half_as_ushort(__float2half_rn(q[(t * n_head + h) * (nope + rope) + i]));
}

__global__ void __launch_bounds__(256)
    dsa_mla_attention_preabsorbed_gqa512_kernel(const float* qa, const float* q, const void* cache, const float* sinks,
                                                const int32_t* list, int rows, int n_head, int nope, int count,
                                                bool fp8, uint16_t* lat_h) {
  __shared__ float tile[4][kRow];
  __shared__ int staged[6];
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31, h = 8 * blockIdx.x + warp;
  const int64_t t = blockIdx.y;
  const bool active = h < n_head;
  float qv[16], acc[16], qr0 = 0.0f, qr1 = 0.0f;
  for (int j = 0; j < 16; ++j)
    qv[j] = active ? qa[(static_cast<int64_t>(h) * rows + t) * kLat + lane + 32 * j] : 0.0f, acc[j] = 0.0f;
  if (active) {
    const float* qr = q + (t * n_head + h) * (nope + kRope) + nope;
    qr0 = qr[lane], qr1 = qr[lane + 32];
  }
  Online st;
  st.start(active ? sinks[h] : 0.0f, true);
  mla_keys<4>(cache, fp8, list + t * count, 0, count, false, score_scale(nope), qv, qr0, qr1, acc, st, tile, staged,
              active);
  if (!active) return;
  const float inv = 1.0f / st.l;
  for (int j = 0; j < 16; ++j)
    lat_h[(static_cast<int64_t>(h) * rows + t) * kLat + lane + 32 * j] = __half_as_ushort(__float2half_rn(acc[j] * inv));
}

// --- the tensor-core prompt form: 32 heads a block, 32-entry tiles of 16-bit rows ---

constexpr int kPadRow = kRow + 8, kTile = 32;
constexpr int kPreMmaSmem = 85760;

__device__ __forceinline__ __half clamped_half(float v) {
  return __float2half_rn(fminf(65504.0f, fmaxf(-65504.0f, v)));
}
__device__ __forceinline__ unsigned pack2(__half lo, __half hi) {
  return static_cast<unsigned>(__half_as_ushort(lo)) | (static_cast<unsigned>(__half_as_ushort(hi)) << 16);
}
__device__ __forceinline__ unsigned pair_at(const __half* p) {
  return pack2(p[0], p[1]);
}

template <bool FP8>
__global__ void __launch_bounds__(256)
    dsa_mla_attention_preabsorbed_mma512_kernel(const float* qa, const float* q, const void* cache,
                                                const float* sinks, const int32_t* list, int rows, int n_head,
                                                int nope, int count, uint16_t* lat_h) {
  unsigned char* base = kernels::dynamic_smem<unsigned char>();
  __half* qt = reinterpret_cast<__half*>(base);
  __half* kt = qt + kTile * kPadRow;
  float* sc = reinterpret_cast<float*>(kt + kTile * kPadRow);
  float* m = sc + kTile * kTile;
  float* l = m + kTile;
  float* alpha = l + kTile;
  int* staged = reinterpret_cast<int*>(alpha + kTile);
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31, g = lane >> 2, tq = lane & 3;
  const int h0 = 32 * blockIdx.x;
  const int64_t t = blockIdx.y;
  for (int e = threadIdx.x; e < kTile * kRow; e += 256) {
    const int r = e / kRow, i = e % kRow, h = h0 + r;
    float v = 0.0f;
    if (h < n_head)
      v = i < kLat ? qa[(static_cast<int64_t>(h) * rows + t) * kLat + i] : q[(t * n_head + h) * (nope + kRope) + nope + i - kLat];
    qt[r * kPadRow + i] = clamped_half(v);
  }
  if (threadIdx.x < kTile) {
    const int h = h0 + threadIdx.x;
    m[threadIdx.x] = h < n_head ? sinks[h] : 0.0f;
    l[threadIdx.x] = 1.0f;
  }
  const float scale = score_scale(nope);
  const int32_t* lst = list + t * count;
  float acc[2][8][4] = {};
  for (int e0 = 0; e0 < count;) {
    __syncthreads();
    if (threadIdx.x == 0) {
      int n = 0, e = e0;
      for (; e < count && n < kTile; ++e) {
        if (lst[e] < 0) {
          e = count;
          break;
        }
        staged[n++] = lst[e];
      }
      staged[kTile] = n;
      staged[kTile + 1] = e;
    }
    __syncthreads();
    const int nk = staged[kTile];
    e0 = staged[kTile + 1];
    if (nk == 0) break;
    for (int el = threadIdx.x; el < kTile * kRow; el += 256) {
      const int r = el / kRow, i = el % kRow;
      kt[r * kPadRow + i] = r < nk ? clamped_half(row_value(cache, staged[r], i, kLat, kRope, FP8)) : __float2half_rn(0.0f);
    }
    __syncthreads();
    {
      const int mt = warp >> 2, nt = warp & 3;
      float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int kk = 0; kk < kRow; kk += 16) {
        const __half* a0 = qt + (16 * mt + g) * kPadRow + kk + 2 * tq;
        const __half* a1 = a0 + 8 * kPadRow;
        const unsigned a[4] = {pair_at(a0), pair_at(a1), pair_at(a0 + 8), pair_at(a1 + 8)};
        const __half* b0 = kt + (8 * nt + g) * kPadRow + kk + 2 * tq;
        const unsigned b[2] = {pair_at(b0), pair_at(b0 + 8)};
        kernels::mma_m16n8k16_f16_f32(d, a, b, d);
      }
      float* s0 = sc + (16 * mt + g) * kTile + 8 * nt + 2 * tq;
      s0[0] = d[0] * scale, s0[1] = d[1] * scale, s0[8 * kTile] = d[2] * scale, s0[8 * kTile + 1] = d[3] * scale;
    }
    __syncthreads();
    for (int hh = 0; hh < 4; ++hh) {
      const int r = 4 * warp + hh;
      const float s = lane < nk ? sc[r * kTile + lane] : -INFINITY;
      float mx = s;
      for (int o = 16; o > 0; o >>= 1) mx = fmaxf(mx, __shfl_xor_sync(kFull, mx, o));
      const float mn = fmaxf(m[r], mx);
      const float p = lane < nk ? expf(s - mn) : 0.0f;
      const float sum = warp_sum(p);
      sc[r * kTile + lane] = p;
      __syncwarp();
      if (lane == 0) {
        const float a = expf(m[r] - mn);
        alpha[r] = a;
        l[r] = fmaf(l[r], a, sum);
        m[r] = mn;
      }
    }
    __syncthreads();
    for (int mt = 0; mt < 2; ++mt) {
      const float a_lo = alpha[16 * mt + g], a_hi = alpha[16 * mt + g + 8];
      for (int n = 0; n < 8; ++n) {
        acc[mt][n][0] *= a_lo, acc[mt][n][1] *= a_lo, acc[mt][n][2] *= a_hi, acc[mt][n][3] *= a_hi;
      }
      for (int kk = 0; kk < kTile; kk += 16) {
        const float* p0 = sc + (16 * mt + g) * kTile + kk + 2 * tq;
        const float* p1 = p0 + 8 * kTile;
        const unsigned a[4] = {pack2(__float2half_rn(p0[0]), __float2half_rn(p0[1])),
                               pack2(__float2half_rn(p1[0]), __float2half_rn(p1[1])),
                               pack2(__float2half_rn(p0[8]), __float2half_rn(p0[9])),
                               pack2(__float2half_rn(p1[8]), __float2half_rn(p1[9]))};
        for (int n = 0; n < 8; ++n) {
          const __half* v = kt + (kk + 2 * tq) * kPadRow + 64 * warp + 8 * n + g;
          const unsigned b[2] = {pack2(v[0], v[kPadRow]), pack2(v[8 * kPadRow], v[9 * kPadRow])};
          kernels::mma_m16n8k16_f16_f32(acc[mt][n], a, b, acc[mt][n]);
        }
      }
    }
  }
  __syncthreads();
  for (int mt = 0; mt < 2; ++mt)
    for (int half = 0; half < 2; ++half) {
      const int r = 16 * mt + g + 8 * half, h = h0 + r;
      if (h >= n_head) continue;
      const float inv = 1.0f / l[r];
      uint16_t* o = lat_h + (static_cast<int64_t>(h) * rows + t) * kLat;
      for (int n = 0; n < 8; ++n) {
        const int col = 64 * warp + 8 * n + 2 * tq;
        o[col] = __half_as_ushort(__float2half_rn(acc[mt][n][2 * half] * inv));
        o[col + 1] = __half_as_ushort(__float2half_rn(acc[mt][n][2 * half + 1] * inv));
      }
    }
}

template <bool FP8>
SmemReadyCache& pre_cache() {
  static SmemReadyCache c;
  static const bool registered = platform::register_device_cache([] { c = SmemReadyCache{}; });
  (void)registered;
  return c;
}

kernels::LaunchShape shape(dim3 grid, int threads, size_t smem, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = dim3(threads);
  s.smem = smem;
  s.stream = stream;
  return s;
}

}  // namespace

bool dsa_mla_attention_absorbed(const float* q, const void* cache, const void* W, const float* sinks,
                                const int32_t* list, const int32_t* pos, int rows, int n_head, int nope, int rope,
                                int latent, int v, int count, bool fp8, float* out, float* partials, float* qbuf,
                                cudaStream_t stream) {
  if (rows <= 0) return true;
  if (latent != kLat || rope != kRope || nope != 192 || v != 256) return false;
  if (rows > 8) throw std::invalid_argument("ernie55 dsa_mla_attention_absorbed: rows");
  const unsigned groups = (n_head + 7) / 8;
  if (fp8 && pos) {
    const int S = 32 / rows;
    kernels::launch_dependent(dim3(n_head, 2), dim3(256), 0, stream, dsa_absorb_multi_kernel<192, 256>, q, W, n_head,
                              rows, qbuf);
    kernels::launch_dependent(dim3(groups, S, rows), dim3(256), 0, stream, dsa_attention_split_fp8_kernel<192, 4>, q,
                              qbuf, cache, sinks, list, pos, n_head, count, S, partials);
    kernels::launch_dependent(dim3(n_head, rows), dim3(256), 0, stream, dsa_split_reduce_kernel, partials, n_head, S,
                              qbuf);
    kernels::launch_dependent(dim3(n_head, 16), dim3(256), 0, stream, dsa_uv_multi_kernel<192, 256>, qbuf, W, n_head,
                              rows, out);
    return true;
  }
  const int S = rows <= 2 ? 16 : rows <= 4 ? 8 : 4;
  (void)kernels::launch(shape(dim3(n_head, rows), 256, 0, stream), dsa_absorb_kernel<192, 256>, q, W, n_head, qbuf);
  (void)kernels::launch(shape(dim3(groups, S, rows), 256, 0, stream), dsa_attention_split_kernel<192>, q, qbuf, cache,
                        sinks, list, n_head, count, fp8, S, partials);
  (void)kernels::launch(shape(dim3(n_head, rows), 256, 0, stream), dsa_split_combine_kernel<192, 256>, partials, W,
                        n_head, S, out);
  return true;
}

void dsa_mla_attention(const float* q, const void* cache, const void* W, const float* sinks, const int32_t* list,
                       int rows, int n_head, int nope, int rope, int latent, int v, int count, bool fp8, float* out,
                       cudaStream_t stream) {
  if (rows <= 0 || n_head <= 0) return;
  const dim3 groups((n_head + 7) / 8, rows);
  if (latent == kLat && rope == kRope && nope == 192 && v == 256) {
    (void)kernels::launch(shape(groups, 256, 0, stream), dsa_mla_attention_gqa512_kernel<192, 256>, q, cache, W, sinks,
                          list, n_head, count, fp8, out);
    return;
  }
  if (latent == kLat && rope == kRope && nope == 128 && v == 128) {
    (void)kernels::launch(shape(groups, 256, 0, stream), dsa_mla_attention_gqa512_kernel<128, 128>, q, cache, W, sinks,
                          list, n_head, count, fp8, out);
    return;
  }
  if (latent <= 0 || latent % 128 != 0 || latent > kLat || rope < 0 || rope % 2 != 0 || rope > kRope || nope < 1 ||
      nope > 512 || v < 1 || v > 512 || (fp8 && latent + latent / 32 + 2 * rope > kLatentFp8RowBytes))
    throw std::invalid_argument("ernie55 dsa_mla_attention: geometry");
  const size_t smem = static_cast<size_t>(nope + 3 * latent + 2 * rope + 16) * sizeof(float);
  (void)kernels::launch(shape(dim3(n_head, rows), 256, smem, stream), dsa_mla_attention_kernel, q, cache, W, sinks,
                        list, n_head, nope, rope, latent, v, count, fp8, out);
}

void dsa_pack_q_nope_f16(const float* q, uint16_t* qn, int rows, int n_head, int nope, int rope, cudaStream_t stream) {
  if (rows <= 0 || n_head <= 0 || nope <= 0) return;
  (void)kernels::launch(shape(dim3((nope + 127) / 128, n_head, rows), 128, 0, stream), dsa_pack_q_nope_f16_kernel, q, qn,
                        rows, n_head, nope, rope);
}

void dsa_mla_attention_preabsorbed(const float* qa, const float* q, const void* cache, const float* sinks,
                                   const int32_t* list, int rows, int n_head, int nope, int rope, int latent, int count,
                                   bool fp8, uint16_t* lat_h, cudaStream_t stream) {
  if (rows <= 0 || n_head <= 0) return;
  if (latent != kLat || rope != kRope) throw std::invalid_argument("ernie55 dsa_mla_attention_preabsorbed: geometry");
  if (rows > 8) {
    const void* kernel = fp8 ? reinterpret_cast<const void*>(dsa_mla_attention_preabsorbed_mma512_kernel<true>)
                             : reinterpret_cast<const void*>(dsa_mla_attention_preabsorbed_mma512_kernel<false>);
    if (kernel_smem_ready(fp8 ? pre_cache<true>() : pre_cache<false>(), kernel, kPreMmaSmem)) {
      const kernels::LaunchShape s = shape(dim3((n_head + 31) / 32, rows), 256, kPreMmaSmem, stream);
      if (fp8)
        (void)kernels::launch(s, dsa_mla_attention_preabsorbed_mma512_kernel<true>, qa, q, cache, sinks, list, rows,
                              n_head, nope, count, lat_h);
      else
        (void)kernels::launch(s, dsa_mla_attention_preabsorbed_mma512_kernel<false>, qa, q, cache, sinks, list, rows,
                              n_head, nope, count, lat_h);
      return;
    }
  }
  (void)kernels::launch(shape(dim3((n_head + 7) / 8, rows), 256, 0, stream), dsa_mla_attention_preabsorbed_gqa512_kernel,
                        qa, q, cache, sinks, list, rows, n_head, nope, count, fp8, lat_h);
}

}  // namespace trevik::models::ernie55
