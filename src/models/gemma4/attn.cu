// The gemma4 attention preparation and the keys of layers whose keys are their values.
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include <stdexcept>
#include <string>

#include "models/gemma4/attn.h"
#include "models/gemma4/segments.cuh"

namespace trevik::models::gemma4 {

namespace {

__device__ __forceinline__ float warp_sum(float v) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  return v;
}


// The angle of position p on pair i: fine (p mod 256) joined with coarse (p / 256).
__device__ __forceinline__ float2 rope_at(const float2* fine, const float2* coarse, int64_t p, int i, int pairs) {
  const float2 a = fine[(p % kRopeFineRows) * pairs + i];
  const float2 b = coarse[(p / kRopeFineRows) * pairs + i];
  return make_float2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

__device__ __forceinline__ int64_t element_at(int64_t stride, int element_bytes, int64_t slot, int n_kv, int h, int D,
                                              int e) {
  if (stride != 0) return stride / element_bytes * slot + static_cast<int64_t>(h) * D + e;
  return (slot * n_kv + h) * D + e;
}

template <int N>
__global__ void prep_kernel(Prep a) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  constexpr int D = 32 * N;
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int h = static_cast<int>(blockIdx.x) * 4 + (static_cast<int>(threadIdx.x) >> 5);
  const int row = static_cast<int>(blockIdx.y);
  const AttnShape& sh = a.shape;
  const bool kv = a.queries_only == 0;
  const int heads = kv ? sh.n_head + sh.n_head_kv + (sh.keys_are_values ? 0 : sh.n_head_kv) : sh.n_head;
  if (h >= heads) return;
  const float* src;
  const float* weight;
  int kind;  // 0 query, 1 key, 2 value
  int head;
  if (h < sh.n_head) {
    kind = 0;
    head = h;
    src = a.q + row * a.q_stride + static_cast<int64_t>(head) * D;
    weight = a.q_norm;
  } else if (h < sh.n_head + sh.n_head_kv) {
    kind = 1;
    head = h - sh.n_head;
    src = a.k + row * a.k_stride + static_cast<int64_t>(head) * D;
    weight = sh.keys_are_values ? nullptr : a.k_norm;
  } else {
    kind = 2;
    head = h - sh.n_head - sh.n_head_kv;
    src = a.v + row * a.v_stride + static_cast<int64_t>(head) * D;
    weight = nullptr;
  }
  float x[N];
  float acc = 0.0f;
  for (int j = 0; j < N; ++j) {
    x[j] = src[lane * N + j];
    acc = fmaf(x[j], x[j], acc);
  }
  const float sum = warp_sum(acc);
  const float r = __fdiv_rn(1.0f, __fsqrt_rn(__fadd_rn(__fdiv_rn(sum, static_cast<float>(D)), a.eps)));
  for (int j = 0; j < N; ++j) {
    x[j] = x[j] * r;
    if (weight != nullptr) x[j] = x[j] * weight[lane * N + j];
  }
  const int64_t pos = a.positions[row];
  if (kind == 0 || (kind == 1 && !sh.keys_are_values)) {
    const bool first_half = lane < 16;
    for (int j = 0; j < N; ++j) {
      const float partner = __shfl_xor_sync(0xffffffffu, x[j], 16);
      const int i = (lane & 15) * N + j;
      if (i < sh.rope_pairs) {
        const float2 cs = rope_at(a.rope_fine, a.rope_coarse, pos, i, D / 2);
        x[j] = first_half ? x[j] * cs.x - partner * cs.y : x[j] * cs.x + partner * cs.y;
      }
    }
  }
  if (kind == 0) {
    float* out = a.q_out + (static_cast<int64_t>(row) * sh.n_head + head) * D + lane * N;
    for (int j = 0; j < N; ++j) out[j] = x[j];
    return;
  }
  const SegKv& seg = a.seg[segment_of(a.first_rows, a.segments, row)];
  const int64_t slot = pos % seg.capacity;
  const bool fp8 = sh.kv_type == 1;
  const int64_t stride = kind == 1 ? seg.k_stride : seg.v_stride;
  const int64_t at = element_at(stride, fp8 ? 1 : 2, slot, sh.n_head_kv, head, D, lane * N);
  if (fp8) {
    auto* dst = reinterpret_cast<__nv_fp8_storage_t*>(kind == 1 ? seg.k : seg.v) + at;
    for (int j = 0; j < N; ++j) dst[j] = __nv_cvt_float_to_fp8(x[j], __NV_SATFINITE, __NV_E4M3);
  } else {
    auto* dst = reinterpret_cast<__half*>(kind == 1 ? seg.k : seg.v) + at;
    for (int j = 0; j < N; ++j) dst[j] = __float2half_rn(x[j]);
  }
}

template <int D>
__global__ void derive_keys_kernel(SegKv seg, const float* k_norm, RopeTab rope, int32_t n_head_kv,
                                   int32_t rope_pairs, bool fp8, __half* k16, __half* v16) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int64_t p = blockIdx.x;
  const int h = static_cast<int>(blockIdx.y);
  const int t = static_cast<int>(threadIdx.x);
  const int64_t slot = p % seg.capacity;
  const int es[4] = {2 * t, 2 * t + 1, 2 * t + D / 2, 2 * t + D / 2 + 1};
  float v[4];
  for (int j = 0; j < 4; ++j) {
    const int64_t at = element_at(seg.k_stride, fp8 ? 1 : 2, slot, n_head_kv, h, D, es[j]);
    __half hv;
    if (fp8)
      hv = __half(__nv_cvt_fp8_to_halfraw(reinterpret_cast<const __nv_fp8_storage_t*>(seg.k)[at], __NV_E4M3));
    else
      hv = reinterpret_cast<const __half*>(seg.k)[at];
    v[j] = __half2float(hv);
  }
  const int64_t out = (p * n_head_kv + h) * D;
  if (v16 != nullptr)
    for (int j = 0; j < 4; ++j) v16[out + es[j]] = __float2half_rn(v[j]);
  for (int j = 0; j < 4; ++j) v[j] = v[j] * k_norm[es[j]];
  const auto* fine = static_cast<const float2*>(rope.fine);
  const auto* coarse = static_cast<const float2*>(rope.coarse);
  for (int j = 0; j < 2; ++j) {
    const int i = es[j];
    if (i >= rope_pairs) continue;
    const float2 cs = rope_at(fine, coarse, p, i, D / 2);
    const float lo = v[j], hi = v[j + 2];
    v[j] = lo * cs.x - hi * cs.y;
    v[j + 2] = hi * cs.x + lo * cs.y;
  }
  for (int j = 0; j < 4; ++j) k16[out + es[j]] = __float2half_rn(v[j]);
}

void check_launch(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(std::string("gemma4 ") + name + ": " + cudaGetErrorString(e));
}

}  // namespace

void check_common_shape(const AttnShape& s) {
  const bool ok = (s.head_dim == 256 || s.head_dim == 512) && s.n_head_kv > 0 && s.n_head % s.n_head_kv == 0 &&
                  s.n_head <= 32 && s.n_head / s.n_head_kv <= 16 && s.rope_pairs >= 0 &&
                  s.rope_pairs <= s.head_dim / 2;
  if (!ok) throw std::invalid_argument("gemma4 attention: unsupported shape");
}

void Prep::attn_prep(int32_t rows, cudaStream_t stream) const {
  if (rows <= 0) return;
  check_common_shape(shape);
  const int heads = queries_only ? shape.n_head
                                 : shape.n_head + shape.n_head_kv + (shape.keys_are_values ? 0 : shape.n_head_kv);
  const dim3 grid(static_cast<unsigned>((heads + 3) / 4), static_cast<unsigned>(rows));
  if (shape.head_dim == 256)
    kernels::launch_dependent(grid, dim3(128), 0, stream, prep_kernel<8>, *this);
  else
    kernels::launch_dependent(grid, dim3(128), 0, stream, prep_kernel<16>, *this);
  check_launch("attn_prep");
}

void SegKv::derive_keys(const float* k_norm, RopeTab rope, const AttnShape& shape, int32_t kv_type, int64_t positions,
                        __half* k16, __half* v16, cudaStream_t stream) const {
  if (positions <= 0) return;
  check_common_shape(shape);
  const bool fp8 = kv_type == 1;
  if (!shape.keys_are_values || (v16 != nullptr) != fp8)
    throw std::invalid_argument(
        "gemma4 derive_keys: not a layer whose keys are its values, or v16 against the cache type");
  const dim3 grid(static_cast<unsigned>(positions), static_cast<unsigned>(shape.n_head_kv));
  if (shape.head_dim == 256)
    kernels::launch_dependent(grid, dim3(64), 0, stream, derive_keys_kernel<256>, *this, k_norm, rope,
                              shape.n_head_kv, shape.rope_pairs, fp8, k16, v16);
  else
    kernels::launch_dependent(grid, dim3(128), 0, stream, derive_keys_kernel<512>, *this, k_norm, rope,
                              shape.n_head_kv, shape.rope_pairs, fp8, k16, v16);
  check_launch("derive_keys");
}

}  // namespace trevik::models::gemma4
