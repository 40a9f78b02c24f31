// HCA attention: the general kernel (any width), the 8-heads-per-block kernel for D = 512, the
// split decode forms with their combine, the post-attention head mix and quantisation, and the
// per-device shared-memory check that admits the tensor-core kernels.
#include <stdexcept>

#include "models/ernie55/kernels/hca_attn.h"
#include "models/ernie55/kernels/hca_device.h"
#include "models/ernie55/kernels/rope_device.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::ernie55 {
namespace {

constexpr int kD = 512;
constexpr float kScale512 = 0.044194173f;  // 1 / sqrt(512)

// One block of 256 threads per (head, row); shared: q[D], acc[D], 16 warp slots (two sets, by
// key parity, so one barrier closes a key).
__global__ void __launch_bounds__(256)
    hca_attention_kernel(const float* q, const void* blocks, const void* ring_cache, const float* chunk,
                         const float* sinks, const int32_t* pos, int n_head, int D, int window, int ring, int ratio,
                         bool fp8, float* out) {
  float* qs = kernels::dynamic_smem<float>();
  float* acc = qs + D;
  float* slots = acc + D;
  const int h = blockIdx.x;
  const int64_t t = blockIdx.y;
  const float* qr = q + (t * n_head + h) * D;
  for (int i = threadIdx.x; i < D; i += 256) qs[i] = qr[i], acc[i] = 0.0f;
  __syncthreads();
  const KeySeq seq(blocks, ring_cache, chunk, pos[0], pos[t], window, ring, ratio, D, fp8);
  const float scale = kernels::fast_rsqrt(static_cast<float>(D));
  Online st;
  st.start(sinks[h], true);
  for (int k = 0; k < seq.T; ++k) {
    const KeyRef key = seq.at(k);
    float dot = 0.0f;
    for (int i = threadIdx.x; i < D; i += 256) dot = fmaf(qs[i], key_value(key, i, D, fp8), dot);
    dot = warp_sum(dot);
    float* sl = slots + 8 * (k & 1);
    if ((threadIdx.x & 31) == 0) sl[threadIdx.x >> 5] = dot;
    __syncthreads();
    float s = 0.0f;
    for (int w = 0; w < 8; ++w) s += sl[w];
    float alpha, beta;
    st.step(s * scale, alpha, beta);
    for (int i = threadIdx.x; i < D; i += 256) acc[i] = acc_step(acc[i], alpha, beta, key_value(key, i, D, fp8));
  }
  const float inv = 1.0f / st.l;
  float* o = out + (t * n_head + h) * D;
  for (int i = threadIdx.x; i < D; i += 256) o[i] = acc[i] * inv;
}

// Eight heads a block (warp w: head 8 x + w; lane: dimensions lane + 32 j) over keys [k0, k1),
// staged STAGE rows at a time in shared memory. Leaves the state and the accumulator.
template <int STAGE>
__device__ __forceinline__ void gqa_keys(const KeySeq& seq, bool fp8, int k0, int k1, const float (&q)[16],
                                         float (&acc)[16], Online& st, float (*tile)[kD], bool active) {
  const int lane = threadIdx.x & 31;
  for (int base = k0; base < k1; base += STAGE) {
    const int n = k1 - base < STAGE ? k1 - base : STAGE;
    __syncthreads();
    for (int e = threadIdx.x; e < STAGE * kD; e += 256) {
      const int r = e / kD, i = e % kD;
      if (r < n) tile[r][i] = key_value(seq.at(base + r), i, kD, fp8);
    }
    __syncthreads();
    if (!active) continue;
    for (int r = 0; r < n; ++r) {
      float dot = 0.0f;
      for (int j = 0; j < 16; ++j) dot = fmaf(q[j], tile[r][lane + 32 * j], dot);
      dot = warp_sum(dot);
      float alpha, beta;
      st.step(dot * kScale512, alpha, beta);
      for (int j = 0; j < 16; ++j) acc[j] = acc_step(acc[j], alpha, beta, tile[r][lane + 32 * j]);
    }
  }
}

__global__ void __launch_bounds__(256)
    hca_attention_gqa512_kernel(const float* q, const void* blocks, const void* ring_cache, const float* chunk,
                                const float* sinks, const int32_t* pos, int n_head, int window, int ring, int ratio,
                                bool fp8, float* out) {
  __shared__ float tile[4][kD];
  const int h = 8 * blockIdx.x + (threadIdx.x >> 5), lane = threadIdx.x & 31;
  const int64_t t = blockIdx.y;
  const bool active = h < n_head;
  float qv[16], acc[16];
  for (int j = 0; j < 16; ++j) qv[j] = active ? q[(t * n_head + h) * kD + lane + 32 * j] : 0.0f, acc[j] = 0.0f;
  const KeySeq seq(blocks, ring_cache, chunk, pos[0], pos[t], window, ring, ratio, kD, fp8);
  Online st;
  st.start(active ? sinks[h] : 0.0f, true);
  gqa_keys<4>(seq, fp8, 0, seq.T, qv, acc, st, tile, active);
  if (!active) return;
  const float inv = 1.0f / st.l;
  for (int j = 0; j < 16; ++j) out[(t * n_head + h) * kD + lane + 32 * j] = acc[j] * inv;
}

// Split s of S: keys [s chunk, min(T, (s + 1) chunk)) with chunk = ceil(T / S); only split 0
// starts from the sink. Writes the partial record (m, l, acc) unnormalised.
template <int STAGE>
__device__ __forceinline__ void split_body(const float* q, const void* blocks, const void* ring_cache,
                                           const float* chunk, const float* sinks, const int32_t* pos, int n_head,
                                           int window, int ring, int ratio, bool fp8, int S, float* partials,
                                           float (*tile)[kD]) {
  kernels::grid_dependency_wait();
  const int h = 8 * blockIdx.x + (threadIdx.x >> 5), lane = threadIdx.x & 31;
  const int split = blockIdx.y;
  const int64_t t = blockIdx.z;
  const bool active = h < n_head;
  float qv[16], acc[16];
  for (int j = 0; j < 16; ++j) qv[j] = active ? q[(t * n_head + h) * kD + lane + 32 * j] : 0.0f, acc[j] = 0.0f;
  const KeySeq seq(blocks, ring_cache, chunk, pos[0], pos[t], window, ring, ratio, kD, fp8);
  const int per = (seq.T + S - 1) / S;
  const int k0 = split * per < seq.T ? split * per : seq.T;
  const int k1 = k0 + per < seq.T ? k0 + per : seq.T;
  Online st;
  st.start(active ? sinks[h] : 0.0f, split == 0);
  gqa_keys<STAGE>(seq, fp8, k0, k1, qv, acc, st, tile, active);
  if (!active) return;
  float* rec = partials + ((t * n_head + h) * S + split) * kSplitRecordFloats;
  if (lane == 0) rec[0] = st.m, rec[1] = st.l;
  for (int j = 0; j < 16; ++j) rec[2 + lane + 32 * j] = acc[j];
}

__global__ void __launch_bounds__(256)
    hca_attention_split_kernel(const float* q, const void* blocks, const void* ring_cache, const float* chunk,
                               const float* sinks, const int32_t* pos, int n_head, int window, int ring, int ratio,
                               bool fp8, int S, float* partials) {
  __shared__ float tile[4][kD];
  split_body<4>(q, blocks, ring_cache, chunk, sinks, pos, n_head, window, ring, ratio, fp8, S, partials, tile);
}

template <int STAGE>
__global__ void __launch_bounds__(256)
    hca_attention_split_fp8_kernel(const float* q, const void* blocks, const void* ring_cache, const float* chunk,
                                   const float* sinks, const int32_t* pos, int n_head, int window, int ring,
                                   int ratio, int S, float* partials) {
  __shared__ float tile[STAGE][kD];
  split_body<STAGE>(q, blocks, ring_cache, chunk, sinks, pos, n_head, window, ring, ratio, true, S, partials, tile);
}

}  // namespace

// The combine of S partial records per head (also the MLA split form's).
__global__ void __launch_bounds__(128) attn_split_combine_kernel(const float* partials, int n_head, int S, float* out) {
  kernels::grid_dependency_wait();
  const int h = blockIdx.x;
  const int64_t t = blockIdx.y;
  const float* rec = partials + (t * n_head + h) * S * kSplitRecordFloats;
  float M = -INFINITY;
  for (int s = 0; s < S; ++s) M = fmaxf(M, rec[s * kSplitRecordFloats]);
  float L = 0.0f;
  for (int s = 0; s < S; ++s) {
    const float l = rec[s * kSplitRecordFloats + 1];
    if (l > 0.0f) L = fmaf(l, expf(rec[s * kSplitRecordFloats] - M), L);
  }
  const float inv = 1.0f / L;
  for (int d = threadIdx.x; d < kD; d += 128) {
    float a = 0.0f;
    for (int s = 0; s < S; ++s)
      if (rec[s * kSplitRecordFloats + 1] > 0.0f)
        a = fmaf(rec[s * kSplitRecordFloats + 2 + d], expf(rec[s * kSplitRecordFloats] - M), a);
    out[(t * n_head + h) * kD + d] = inv * a;
  }
}

namespace {

__global__ void __launch_bounds__(128)
    hca_post_rope_q8_kernel(const float* o, const float* mix, const int32_t* pos, int n_head, int D, int per_group,
                            int rows, RopeTable table, Q81* q8_out) {
  kernels::grid_dependency_wait();
  const int e = blockIdx.x * 128 + threadIdx.x, h = blockIdx.y;
  const int64_t t = blockIdx.z;
  float y = 0.0f;
  for (int k = 0; k < n_head; ++k) y = fmaf(mix[h * n_head + k], o[(t * n_head + k) * D + e], y);
  // The pair (e, e ^ 1) of the rotary tail: both lanes rotate it and keep their own value.
  const float partner = __shfl_xor_sync(kFull, y, 1);
  if (e >= D - 64) {
    float x0 = (e & 1) ? partner : y, x1 = (e & 1) ? y : partner;
    rotate_pair(x0, x1, table, (e - (D - 64)) / 2, pos[t], true);
    y = (e & 1) ? x1 : x0;
  }
  const int g = h / per_group, j = h % per_group;
  const int64_t at = ((static_cast<int64_t>(g) * rows + t) * per_group + j) * D + e;
  kernels::quantize_q81_lane(y, threadIdx.x & 31, reinterpret_cast<kernels::Q81Block*>(q8_out + at / 32));
}

int split_count(int rows) {
  return rows <= 2 ? 16 : rows <= 4 ? 8 : 4;
}

}  // namespace

bool kernel_smem_ready(SmemReadyCache& cache, const void* kernel, int bytes) {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess || device < 0) {
    cudaGetLastError();
    return false;
  }
  if (device < 32 && cache.entry[device] != 0) return cache.entry[device] == 1;
  int major = 0;
  bool ok = cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) == cudaSuccess && major >= 8 &&
            core::raise_smem_once(kernel, bytes) == cudaSuccess;
  if (!ok) cudaGetLastError();
  if (device < 32) cache.entry[device] = ok ? 1 : 255;
  return ok;
}

void hca_attention(const float* q, const void* blocks, const void* ring_cache, const float* chunk,
                   const float* sinks, const int32_t* pos, int rows, int n_head, int D, int window, int ratio,
                   bool fp8, float* out, cudaStream_t stream, int ring) {
  if (rows <= 0 || n_head <= 0) return;
  if (ring <= 0) ring = window;
  if (D <= 0) throw std::invalid_argument("ernie55 hca_attention: D");
  if (ratio < 1) throw std::invalid_argument("ernie55 hca_attention: ratio");
  kernels::LaunchShape s;
  s.block = dim3(256);
  s.stream = stream;
  if (D != kD) {
    s.grid = dim3(n_head, rows);
    s.smem = static_cast<size_t>(2 * D + 16) * sizeof(float);
    (void)kernels::launch(s, hca_attention_kernel, q, blocks, ring_cache, chunk, sinks, pos, n_head, D, window, ring,
                          ratio, fp8, out);
    return;
  }
  if (rows > 8 && hca_mma512_launch(q, blocks, ring_cache, chunk, sinks, pos, rows, n_head, window, ring, ratio, fp8,
                                    out, stream))
    return;
  s.grid = dim3((n_head + 7) / 8, rows);
  (void)kernels::launch(s, hca_attention_gqa512_kernel, q, blocks, ring_cache, chunk, sinks, pos, n_head, window, ring,
                        ratio, fp8, out);
}

void hca_attention_split(const float* q, const void* blocks, const void* ring_cache, const float* chunk,
                         const float* sinks, const int32_t* pos, int rows, int n_head, int window, int ratio,
                         bool fp8, float* out, float* partials, cudaStream_t stream, int ring) {
  if (rows <= 0 || n_head <= 0) return;
  if (ring <= 0) ring = window;
  if (ratio < 1) throw std::invalid_argument("ernie55 hca_attention_split: ratio");
  const int S = split_count(rows);
  if (!hca_split_mma512_launch(q, blocks, ring_cache, chunk, sinks, pos, rows, n_head, window, ring, ratio, fp8, S,
                               partials, stream)) {
    const dim3 grid((n_head + 7) / 8, S, rows);
    if (fp8)
      kernels::launch_dependent(grid, dim3(256), 0, stream, hca_attention_split_fp8_kernel<8>, q, blocks, ring_cache,
                                chunk, sinks, pos, n_head, window, ring, ratio, S, partials);
    else
      kernels::launch_dependent(grid, dim3(256), 0, stream, hca_attention_split_kernel, q, blocks, ring_cache, chunk,
                                sinks, pos, n_head, window, ring, ratio, false, S, partials);
  }
  kernels::launch_dependent(dim3(n_head, rows), dim3(128), 0, stream, attn_split_combine_kernel, partials, n_head, S,
                            out);
}

void hca_post_rope_q8(const float* o, const float* mix, const int32_t* pos, int rows, int n_head, int D,
                      int per_group, const RopeTable& table, Q81* q8_out, cudaStream_t stream) {
  if (rows <= 0) return;
  if (D <= 0 || D % 128 != 0 || D < 128 || per_group <= 0 || n_head % per_group != 0)
    throw std::invalid_argument("ernie55 hca_post_rope_q8: geometry");
  kernels::launch_dependent(dim3(D / 128, n_head, rows), dim3(128), 0, stream, hca_post_rope_q8_kernel, o, mix, pos,
                            n_head, D, per_group, rows, table, q8_out);
}

}  // namespace trevik::models::ernie55
