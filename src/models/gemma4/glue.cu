// The gemma4 glue kernels.
#include <cuda_runtime.h>
#include <cuda_fp16.h>
#include <trevik/kernels/block_dots.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/sync.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "models/gemma4/glue.h"

#include "kernels/moe/moe.h"
#include "platform/gpu/smem_raise.h"

namespace trevik::models::gemma4 {

namespace {

__device__ __forceinline__ float warp_sum(float v) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  return v;
}

__device__ __forceinline__ float warp_max(float v) {
  for (int o = 16; o > 0; o >>= 1) v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, o));
  return v;
}

// 1 / sqrt(mean square + eps) of a row: squares by column stride with fused multiply-adds, warp
// butterfly sums, then the warps' sums added by thread 0 in warp order. Every thread of the
// block gets the result.
__device__ float row_rsqrt(const float* row, int32_t width, float eps) {
  __shared__ float warps[32];
  __shared__ float result;
  const int t = static_cast<int>(threadIdx.x);
  float acc = 0.0f;
  for (int c = t; c < width; c += static_cast<int>(blockDim.x)) acc = fmaf(row[c], row[c], acc);
  acc = warp_sum(acc);
  if ((t & 31) == 0) warps[t >> 5] = acc;
  __syncthreads();
  if (t == 0) {
    float sum = 0.0f;
    for (int w = 0; w < static_cast<int>(blockDim.x) / 32; ++w) sum += warps[w];
    result = __fdiv_rn(1.0f, __fsqrt_rn(__fadd_rn(__fdiv_rn(sum, static_cast<float>(width)), eps)));
  }
  __syncthreads();
  const float r = result;
  __syncthreads();
  return r;
}

__device__ __forceinline__ uint16_t bf16_of(float v) {
  const uint32_t bits = __float_as_uint(v);
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);
  return static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

__device__ __forceinline__ float gelu(float t) {
  return 0.5f * t * (1.0f + tanhf(0.7978845608f * (t + 0.044715f * t * t * t)));
}

__global__ void embed_kernel(const uint16_t* table, const int32_t* ids, int32_t width, float scale, float* out) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int64_t row = blockIdx.x;
  const uint16_t* src = table + static_cast<int64_t>(ids[row]) * width;
  for (int c = static_cast<int>(threadIdx.x); c < width; c += static_cast<int>(blockDim.x))
    out[row * width + c] = scale * __uint_as_float(static_cast<uint32_t>(src[c]) << 16);
}

__global__ void add_norm_kernel(float* x, const float* a, const float* w, float eps, int32_t width) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int64_t row = blockIdx.x;
  const float* ar = a + row * width;
  float* xr = x + row * width;
  const float r = row_rsqrt(ar, width, eps);
  for (int c = static_cast<int>(threadIdx.x); c < width; c += static_cast<int>(blockDim.x)) xr[c] += (ar[c] * r) * w[c];
}

__global__ void moe_inputs_kernel(const float* x, const float* w, float eps, int32_t width, float* out,
                                  kernels::Q81Fm* q) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int64_t row = blockIdx.y;
  const float* xr = x + row * width;
  const float r = row_rsqrt(xr, width, eps);
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int b = static_cast<int>(blockIdx.x) * 8 + (static_cast<int>(threadIdx.x) >> 5);
  const int blocks = width / 32;
  if (b >= blocks) return;
  const int c = b * 32 + lane;
  const float v = xr[c] * r;
  out[row * width + c] = v;
  const float u = v * w[c];
  const float amax = warp_max(fabsf(u));
  const float d = amax / 127.0f;
  const float s = warp_sum(u);
  int8_t value = 0;
  if (amax != 0.0f) value = static_cast<int8_t>(fminf(fmaxf(roundf(u / d), -127.0f), 127.0f));
  kernels::Q81Fm& block = q[row * blocks + b];
  block.qs[lane] = value;
  if (lane == 0) {
    block.d = __half_as_ushort(__float2half_rn(fminf(fmaxf(d, -65504.0f), 65504.0f)));
    block.s = __half_as_ushort(__float2half_rn(fminf(fmaxf(s, -65504.0f), 65504.0f)));
  }
}

template <bool kBf16>
__device__ __forceinline__ void gelu_rows(const float* gate, const float* up, int32_t n, int64_t ld_in, int64_t ld_out, void* out) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int64_t row = blockIdx.y;
  const int64_t c = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (c >= ld_out) return;
  const float v = c < n ? gelu(gate[row * ld_in + c]) * up[row * ld_in + c] : 0.0f;
  if constexpr (kBf16)
    static_cast<uint16_t*>(out)[row * ld_out + c] = bf16_of(v);
  else
    static_cast<float*>(out)[row * ld_out + c] = v;
}

__global__ void gelu_pack_kernel(const float* gate, const float* up, int32_t n, int64_t ld_in, int64_t ld_out,
                                 uint16_t* out) {
  gelu_rows<true>(gate, up, n, ld_in, ld_out, out);
}

__global__ void gelu_mul_kernel(const float* gate, const float* up, int32_t n, int64_t ld_in, int64_t ld_out,
                                float* out) {
  gelu_rows<false>(gate, up, n, ld_in, ld_out, out);
}

__global__ void ffn_end_kernel(FfnEnd a, int32_t width) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  float* s1 = kernels::dynamic_smem<float>();
  float* s2 = s1 + width;
  const int64_t row = blockIdx.x;
  const int t = static_cast<int>(threadIdx.x), step = static_cast<int>(blockDim.x);
  const float* dense = a.dense + row * width;
  float* x = a.x + row * width;
  if (a.expert_rows == nullptr) {
    for (int c = t; c < width; c += step) s1[c] = dense[c];
  } else {
    for (int c = t; c < width; c += step) {
      float sum = 0.0f;
      for (int s = 0; s < a.k; ++s) {
        const int64_t pick = row * a.k + s;
        sum += a.pick_weights[pick] * a.expert_rows[pick * width + c];
      }
      s2[c] = sum;
    }
    __syncthreads();
    const float r1 = row_rsqrt(dense, width, a.eps);
    const float r2 = row_rsqrt(s2, width, a.eps);
    for (int c = t; c < width; c += step) s1[c] = r1 * dense[c] * a.dense_norm[c] + r2 * s2[c] * a.expert_norm[c];
  }
  __syncthreads();
  const float r3 = row_rsqrt(s1, width, a.eps);
  const float scale = *a.layer_scale;
  for (int c = t; c < width; c += step) {
    const float v = scale * (x[c] + r3 * s1[c] * a.post_norm[c]);
    x[c] = v;
    s2[c] = v;
  }
  __syncthreads();
  if (a.next_norm == nullptr) return;
  const float r4 = row_rsqrt(s2, width, a.eps);
  for (int c = t; c < width; c += step) {
    const float v = r4 * s2[c] * a.next_norm[c];
    if (a.next_bf16 != nullptr) a.next_bf16[row * width + c] = bf16_of(v);
    if (a.next_f32 != nullptr) a.next_f32[row * width + c] = v;
  }
}

__global__ void softcap_kernel(float* values, int64_t count, float cap) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const float inv = __frcp_rn(cap);
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < count; i += stride)
    values[i] = cap * tanhf(values[i] * inv);
}

__global__ void moe_ring_kernel(const int32_t* ids, int32_t tokens, int32_t k, const uint64_t* table, const float* x,
                                const float* w, int32_t width, int32_t layer, float* in_rows, int32_t* choices,
                                MoeBell* bell, uint32_t* seq) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  __shared__ uint32_t off_rows;
  __shared__ uint32_t stop;
  __shared__ uint32_t ticket;
  const int t = static_cast<int>(threadIdx.x), step = static_cast<int>(blockDim.x);
  const int pairs = tokens * k;
  if (t == 0) off_rows = 0;
  __syncthreads();
  for (int p = t; p < pairs; p += step) {
    const int32_t e = ids[p];
    if (e >= 0 && table[e] == 0) atomicOr(&off_rows, 1u << (p / k));
  }
  __syncthreads();
  if (off_rows == 0) return;
  if (t == 0) {
    uint32_t s = *seq + 1;
    if (s == 0) s = 1;
    *seq = s;
    ticket = s;
    stop = kernels::load_acquire_system(&bell->stop);
  }
  __syncthreads();
  if (stop != 0) return;
  for (int p = t; p < pairs; p += step) choices[p] = ids[p];
  for (int tok = 0; tok < tokens; ++tok) {
    if ((off_rows & (1u << tok)) == 0) continue;
    for (int c = t; c < width; c += step) in_rows[static_cast<int64_t>(tok) * width + c] = x[static_cast<int64_t>(tok) * width + c] * w[c];
  }
  if (t == 0) *reinterpret_cast<volatile uint32_t*>(&bell->ticket) = ticket;
  __threadfence_system();
  __syncthreads();
  if (t == 0)
    kernels::store_release_system(&bell->ring, (static_cast<uint32_t>(tokens) << 16) | (static_cast<uint32_t>(layer) << 8) | 1u);
}

__global__ void moe_merge_kernel(const int32_t* ids, const uint64_t* table, const float* cpu_rows, float* out_rows,
                                 int32_t width, MoeBell* bell, const uint32_t* seq) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  __shared__ uint32_t taken;
  const int64_t b = blockIdx.x;
  const int32_t e = ids[b];
  if (e < 0 || table[e] != 0) return;
  if (threadIdx.x == 0) {
    const uint32_t s = *seq;
    uint32_t got = 0;
    for (uint32_t turn = 0;; ++turn) {
      if (turn % 8 == 0 && *reinterpret_cast<volatile const uint32_t*>(&bell->stop) != 0) break;
      if (*reinterpret_cast<volatile const uint32_t*>(&bell->ack) == s) {
        __threadfence_system();
        got = 1;
        break;
      }
      kernels::wait_pause(100);
    }
    taken = got;
  }
  __syncthreads();
  if (taken == 0) return;
  const volatile float* src = cpu_rows + b * width;
  for (int c = static_cast<int>(threadIdx.x); c < width; c += static_cast<int>(blockDim.x)) out_rows[b * width + c] = src[c];
}

void check_launch(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(std::string("gemma4 ") + name + ": " + cudaGetErrorString(e));
}

unsigned blocks_of(int64_t n, int64_t per) { return static_cast<unsigned>((n + per - 1) / per); }

}  // namespace

void embed_rows(const uint16_t* table, const int32_t* ids, int32_t rows, int32_t width, float scale, float* out,
                cudaStream_t stream) {
  if (rows <= 0) return;
  kernels::launch_dependent(dim3(static_cast<unsigned>(rows)), dim3(256), 0, stream, embed_kernel, table, ids, width,
                            scale, out);
  check_launch("embed_rows");
}

void add_norm(float* x, const float* a, const float* w, float eps, int32_t rows, int32_t width, cudaStream_t stream) {
  if (rows <= 0) return;
  kernels::launch_dependent(dim3(static_cast<unsigned>(rows)), dim3(256), 0, stream, add_norm_kernel, x, a, w, eps,
                            width);
  check_launch("add_norm");
}

void moe_inputs(const float* x, const float* w, float eps, int32_t rows, int32_t width, float* out,
                kernels::Q81Fm* q, cudaStream_t stream) {
  if (rows <= 0) return;
  if (width % 32 != 0) throw std::invalid_argument("gemma4 moe_inputs: a width not a multiple of 32");
  kernels::launch_dependent(dim3(blocks_of(width / 32, 8), static_cast<unsigned>(rows)), dim3(256), 0, stream,
                            moe_inputs_kernel, x, w, eps, width, out, q);
  check_launch("moe_inputs");
}

void gelu_pack(const float* gate, const float* up, int32_t rows, int32_t n, int64_t ld_in, int64_t ld_out,
               uint16_t* out, cudaStream_t stream) {
  if (rows <= 0) return;
  kernels::launch_dependent(dim3(blocks_of(ld_out, 256), static_cast<unsigned>(rows)), dim3(256), 0, stream,
                            gelu_pack_kernel, gate, up, n, ld_in, ld_out, out);
  check_launch("gelu_pack");
}

void gelu_mul(const float* gate, const float* up, int32_t rows, int32_t n, int64_t ld_in, int64_t ld_out,
              float* out, cudaStream_t stream) {
  if (rows <= 0) return;
  kernels::launch_dependent(dim3(blocks_of(ld_out, 256), static_cast<unsigned>(rows)), dim3(256), 0, stream,
                            gelu_mul_kernel, gate, up, n, ld_in, ld_out, out);
  check_launch("gelu_mul");
}

void ffn_end(const FfnEnd& args, int32_t rows, int32_t width, cudaStream_t stream) {
  if (rows <= 0) return;
  const size_t smem = ffn_end_smem(width);
  (void)core::raise_smem_once(ffn_end_kernel, static_cast<int>(smem));  // the launch reports a refusal
  kernels::launch_dependent(dim3(static_cast<unsigned>(rows)), dim3(1024), smem, stream, ffn_end_kernel, args, width);
  check_launch("ffn_end");
}

void moe_ring(const int32_t* ids, int32_t tokens, int32_t k, const uint64_t* table, const float* x, const float* w,
              int32_t width, int32_t layer, float* in_rows, int32_t* choices, MoeBell* bell, uint32_t* seq,
              cudaStream_t stream) {
  if (tokens <= 0) return;
  if (tokens > kBellTokens || tokens * k > kBellPairs || layer >= 256)
    throw std::invalid_argument("gemma4 moe_ring: rows, pairs or layer");
  kernels::launch_dependent(dim3(1), dim3(256), 0, stream, moe_ring_kernel, ids, tokens, k, table, x, w, width, layer,
                            in_rows, choices, bell, seq);
  check_launch("moe_ring");
}

void moe_merge(const int32_t* ids, int32_t tokens, int32_t k, const uint64_t* table, const float* cpu_rows,
               float* out_rows, int32_t width, MoeBell* bell, const uint32_t* seq, cudaStream_t stream) {
  if (tokens <= 0) return;
  if (tokens * k > kBellPairs) throw std::invalid_argument("gemma4 moe_merge: pairs");
  kernels::launch_dependent(dim3(static_cast<unsigned>(tokens * k)), dim3(256), 0, stream, moe_merge_kernel, ids,
                            table, cpu_rows, out_rows, width, bell, seq);
  check_launch("moe_merge");
}

void softcap(float* values, int64_t count, float cap, cudaStream_t stream) {
  if (count <= 0) return;
  kernels::launch_dependent(dim3(1024), dim3(256), 0, stream, softcap_kernel, values, count, cap);
  check_launch("softcap");
}

void route_rows(const float* x, const float* norm, const float* router, float eps, int32_t rows, int32_t width,
                int32_t experts, int32_t top_k, float* out, kernels::Q81Fm* q, float* logits, int32_t* ids,
                float* weights, cudaStream_t stream) {
  moe_inputs(x, norm, eps, rows, width, out, q, stream);
  kernels::RouterGeom geom;
  geom.n_expert = experts;
  geom.hidden = width;
  geom.top_k = top_k;
  geom.scale = 1.0f;
  geom.score_mode = 2;
  kernels::router_route(out, router, nullptr, rows, &geom, logits, ids, weights, stream);
}

}  // namespace trevik::models::gemma4
