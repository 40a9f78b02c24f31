#include "models/deepseek41/kernels/attn_index.h"

#include <stdexcept>

#include "models/deepseek41/kernels/row_codec.h"
#include "platform/gpu/device_query.h"
#include "trevik/kernels/convert.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/mma.h"

namespace trevik::models::deepseek41 {
namespace {

using detail::block_sum;

__device__ __forceinline__ float bf16_float(uint32_t b) { return __uint_as_float(b << 16); }

__device__ __forceinline__ int slot_of(int32_t p, int cap) {
  const int s = p % cap;
  return s < 0 ? s + cap : s;
}

__global__ void __launch_bounds__(128)
    gemv_bf16_kernel(const uint16_t* w, const float* x, int n, int k, int m, float* y) {
  const int lane = threadIdx.x & 31;
  const int64_t o = static_cast<int64_t>(blockIdx.x) * 4 + (threadIdx.x >> 5);
  if (o >= static_cast<int64_t>(n) * m) return;
  const int64_t t = o / m, j = o % m;
  const uint16_t* wr = w + j * k;
  const float* xr = x + t * k;
  float acc = 0.0f;
  for (int c = lane * 8; c < k; c += 256) {
    const uint4 wb = *reinterpret_cast<const uint4*>(wr + c);
    const float4 x0 = *reinterpret_cast<const float4*>(xr + c);
    const float4 x1 = *reinterpret_cast<const float4*>(xr + c + 4);
    acc = fmaf(bf16_float(wb.x & 0xffffu), x0.x, acc);
    acc = fmaf(bf16_float(wb.x >> 16), x0.y, acc);
    acc = fmaf(bf16_float(wb.y & 0xffffu), x0.z, acc);
    acc = fmaf(bf16_float(wb.y >> 16), x0.w, acc);
    acc = fmaf(bf16_float(wb.z & 0xffffu), x1.x, acc);
    acc = fmaf(bf16_float(wb.z >> 16), x1.y, acc);
    acc = fmaf(bf16_float(wb.w & 0xffffu), x1.z, acc);
    acc = fmaf(bf16_float(wb.w >> 16), x1.w, acc);
  }
  for (int s = 16; s > 0; s >>= 1) acc += __shfl_xor_sync(0xffffffffu, acc, s);
  if (lane == 0) y[t * m + j] = acc;
}

// One 64 x 64 tile (64 tokens by 64 outputs) per block; warp w takes tokens 16w .. 16w + 15 as
// the A rows and the 64 outputs as 8 B tiles of 8 columns.
__global__ void __launch_bounds__(128)
    gemm_bf16_kernel(const uint16_t* w, const float* x, int n, int k, int m, float* y) {
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  const int g = lane >> 2, q = lane & 3;
  const int64_t tok0 = static_cast<int64_t>(blockIdx.y) * 64 + warp * 16;
  const int64_t out0 = static_cast<int64_t>(blockIdx.x) * 64;
  const int64_t ta = tok0 + g, tb = tok0 + g + 8;
  const float* xa = ta < n ? x + ta * k : nullptr;
  const float* xb = tb < n ? x + tb * k : nullptr;
  float acc[8][4] = {};
  for (int k0 = 0; k0 < k; k0 += 16) {
    const int c = k0 + 2 * q;
    unsigned a[4];
    a[0] = xa ? kernels::cvt_bf16x2(xa[c + 1], xa[c]) : 0u;
    a[1] = xb ? kernels::cvt_bf16x2(xb[c + 1], xb[c]) : 0u;
    a[2] = xa ? kernels::cvt_bf16x2(xa[c + 9], xa[c + 8]) : 0u;
    a[3] = xb ? kernels::cvt_bf16x2(xb[c + 9], xb[c + 8]) : 0u;
    for (int j8 = 0; j8 < 8; ++j8) {
      const int64_t col = out0 + 8 * j8 + g;
      unsigned b[2] = {0u, 0u};
      if (col < m) {
        const uint16_t* wr = w + col * k;
        b[0] = *reinterpret_cast<const uint32_t*>(wr + c);
        b[1] = *reinterpret_cast<const uint32_t*>(wr + c + 8);
      }
      kernels::mma_m16n8k16_bf16_f32(acc[j8], a, b, acc[j8]);
    }
  }
  for (int j8 = 0; j8 < 8; ++j8) {
    const int64_t col = out0 + 8 * j8 + 2 * q;
    if (ta < n) {
      if (col < m) y[ta * m + col] = acc[j8][0];
      if (col + 1 < m) y[ta * m + col + 1] = acc[j8][1];
    }
    if (tb < n) {
      if (col < m) y[tb * m + col] = acc[j8][2];
      if (col + 1 < m) y[tb * m + col + 1] = acc[j8][3];
    }
  }
}

// Value i (thread i of 512) of a finished latent row: RMS norm with weight, then the rotary turn
// of values 448..511 by `rot_pos`. `shared` holds 512 + 16 floats.
__device__ __forceinline__ float norm_turn(float v, const float* weight, float eps, const float* rope,
                                           int32_t rot_pos, float* shared) {
  const int i = threadIdx.x;
  const float ss = block_sum<16>(v * v, shared + kLatent);
  const float y = v * rsqrtf(eps + ss / static_cast<float>(kLatent)) * weight[i];
  shared[i] = y;
  __syncthreads();
  float r = y;
  if (i >= kLatentRope) {
    const int j = (i - kLatentRope) >> 1;
    const bool first = (i & 1) == 0;
    r = detail::rope_value(y, shared[first ? i + 1 : i - 1], first, rope[j], rot_pos);
  }
  __syncthreads();
  return r;
}

__device__ __forceinline__ void store_row(float v, uint8_t* base, int slot, uint32_t fp8) {
  if (fp8) detail::store_fp8_row(v, reinterpret_cast<RowFp8*>(base) + slot);
  else detail::store_f16(v, reinterpret_cast<RowF16*>(base)[slot].v + threadIdx.x);
}

__global__ void __launch_bounds__(512)
    kv_window_kernel(const float* kv, const float* norm_w, const int32_t* pos, float eps, const float* rope,
                     float* out_f32, uint8_t* ring, uint32_t fp8) {
  __shared__ float shared[kLatent + 16];
  const int64_t t = blockIdx.x;
  const int32_t p = pos[t];
  const float v = norm_turn(kv[t * kLatent + threadIdx.x], norm_w, eps, rope, p, shared);
  if (out_f32) out_f32[t * kLatent + threadIdx.x] = v;
  store_row(v, ring, slot_of(p, kRingRows), fp8);
}

__global__ void __launch_bounds__(512)
    kv_window_stage_kernel(const float* kv, const float* norm_w, const int32_t* pos, float eps, const float* rope,
                           uint8_t* stage, int stage_cap, uint8_t* ring, int ring_from, uint32_t fp8) {
  __shared__ float shared[kLatent + 16];
  const int64_t t = blockIdx.x;
  const int32_t p = pos[t];
  const float v = norm_turn(kv[t * kLatent + threadIdx.x], norm_w, eps, rope, p, shared);
  store_row(v, stage, slot_of(p, stage_cap), fp8);
  if (t >= ring_from) store_row(v, ring, slot_of(p, kRingRows), fp8);
}

__global__ void window_copy_kernel(const uint8_t* ring, uint8_t* stage, int stage_cap, int first, int row_bytes) {
  const int32_t p = first + static_cast<int32_t>(blockIdx.x);
  const uint4* src = reinterpret_cast<const uint4*>(ring + static_cast<int64_t>(slot_of(p, kRingRows)) * row_bytes);
  uint4* dst = reinterpret_cast<uint4*>(stage + static_cast<int64_t>(slot_of(p, stage_cap)) * row_bytes);
  dst[threadIdx.x] = src[threadIdx.x];
}

// The combined value of one column of a group: ratio 1 the token's own KV value; ratio 2 the
// gated mean of the earlier member (a0, g0) and the token (a1, g1).
__device__ __forceinline__ float combine(int ratio, float a0, float g0, float a1, float g1) {
  if (ratio == 1) return a1;
  const float mx = fmaxf(g0, g1);
  const float e0 = expf(g0 - mx), e1 = expf(g1 - mx);
  return (e0 * a0 + e1 * a1) / (e0 + e1);
}

// Normalises, turns and stores a finished row of token t (row number `row`).
__device__ __forceinline__ void finish_row(float c, int64_t t, int32_t row, int ratio, float eps, const float* norm,
                                           const float* rope, uint8_t* cache, float* fin_rows, int32_t* fin_ids,
                                           uint32_t fp8, float* shared) {
  const int i = threadIdx.x;
  const float v = norm_turn(c, norm, eps, rope, row * ratio, shared);
  if (fp8) detail::store_fp4_values(v, i, reinterpret_cast<RowFp4*>(cache)[row].v,
                                    reinterpret_cast<RowFp4*>(cache)[row].scale);
  else detail::store_f16(v, reinterpret_cast<RowF16*>(cache)[row].v + i);
  fin_rows[t * kLatent + i] = v;
  if (i == 0) fin_ids[t] = row;
}

// One block walks the tokens in order, so the state one token writes is there for the next.
__global__ void __launch_bounds__(512)
    compress_kernel(const float* kv, const float* gate, const int32_t* pos, int n, int ratio, float eps,
                    const float* norm, const float* rope, float* state_a, float* state_b, uint8_t* cache,
                    float* fin_rows, int32_t* fin_ids, uint32_t fp8) {
  __shared__ float shared[kLatent + 16];
  const int i = threadIdx.x;
  for (int t = 0; t < n; ++t) {
    const int32_t p = pos[t];
    const int slot = slot_of(p, ratio);
    const float a1 = kv[t * kLatent + i], g1 = gate ? gate[t * kLatent + i] : 0.0f;
    const bool done = slot == ratio - 1;
    float c = 0.0f;
    if (done) c = combine(ratio, ratio > 1 ? state_a[i] : 0.0f, ratio > 1 && gate ? state_b[i] : 0.0f, a1, g1);
    state_a[slot * kLatent + i] = a1;
    if (state_b) state_b[slot * kLatent + i] = g1;
    if (done) {
      finish_row(c, t, p / ratio, ratio, eps, norm, rope, cache, fin_rows, fin_ids, fp8, shared);
    } else if (i == 0) {
      fin_ids[t] = -1;
    }
  }
}

// One block per token; earlier members of a token's group come from the batch when their
// position is the previous token's, else from the state, which is only read.
__global__ void __launch_bounds__(512)
    compress_batch_kernel(const float* kv, const float* gate, const int32_t* pos, int ratio, float eps,
                          const float* norm, const float* rope, const float* state_a, const float* state_b,
                          uint8_t* cache, float* fin_rows, int32_t* fin_ids, uint32_t fp8) {
  __shared__ float shared[kLatent + 16];
  const int i = threadIdx.x;
  const int64_t t = blockIdx.x;
  const int32_t p = pos[t];
  if (slot_of(p, ratio) != ratio - 1) {
    if (i == 0) fin_ids[t] = -1;
    return;
  }
  const float a1 = kv[t * kLatent + i], g1 = gate ? gate[t * kLatent + i] : 0.0f;
  float a0 = 0.0f, g0 = 0.0f;
  if (ratio > 1) {
    if (t > 0 && pos[t - 1] == p - 1) {
      a0 = kv[(t - 1) * kLatent + i];
      g0 = gate ? gate[(t - 1) * kLatent + i] : 0.0f;
    } else {
      a0 = state_a[i];
      g0 = state_b && gate ? state_b[i] : 0.0f;
    }
  }
  finish_row(combine(ratio, a0, g0, a1, g1), t, p / ratio, ratio, eps, norm, rope, cache, fin_rows, fin_ids, fp8,
             shared);
}

// The state after tokens 0..n-1, as compress_kernel leaves it.
__global__ void __launch_bounds__(512)
    compress_state_kernel(const float* kv, const float* gate, const int32_t* pos, int n, int ratio,
                          float* state_a, float* state_b) {
  const int i = threadIdx.x;
  for (int t = 0; t < n; ++t) {
    const int slot = slot_of(pos[t], ratio);
    state_a[slot * kLatent + i] = kv[t * kLatent + i];
    if (state_b) state_b[slot * kLatent + i] = gate ? gate[t * kLatent + i] : 0.0f;
  }
}

// Block (b, t): every block projects the whole key (4 threads an output), then writes its 16
// values 16b .. 16b + 15 (one scale group).
__global__ void __launch_bounds__(512)
    index_key_kernel(const float* rows, const int32_t* row_ids, int ratio, float eps, const uint16_t* w,
                     const float* knorm, const float* rope, uint8_t* keys, uint32_t fp8) {
  __shared__ float key[kIndexDim];
  __shared__ float partials[4];
  const int64_t t = blockIdx.y;
  const int32_t row = row_ids[t];
  if (row < 0) return;
  const int i = threadIdx.x;
  const int out = i >> 2, part = i & 3;
  const float* x = rows + t * kLatent;
  const uint16_t* wr = w + static_cast<int64_t>(out) * kLatent;
  float acc = 0.0f;
  for (int c = part; c < kLatent; c += 4) acc = fmaf(bf16_float(wr[c]), x[c], acc);
  acc += __shfl_xor_sync(0xffffffffu, acc, 1);
  acc += __shfl_xor_sync(0xffffffffu, acc, 2);
  if (part == 0) key[out] = acc;
  __syncthreads();
  float ss = 0.0f;
  if (i < kIndexDim) ss = key[i] * key[i];
  for (int o = 16; o > 0; o >>= 1) ss += __shfl_xor_sync(0xffffffffu, ss, o);
  if (i < kIndexDim && (i & 31) == 0) partials[i >> 5] = ss;
  __syncthreads();
  if (i >= 32) return;
  const float total = ((partials[0] + partials[1]) + partials[2]) + partials[3];
  const float r = rsqrtf(eps + total / static_cast<float>(kIndexDim));
  // Lanes 16..31 repeat lanes 0..15 so that the whole warp takes part in the shuffles.
  const int idx = 16 * static_cast<int>(blockIdx.x) + (i & 15);
  const float y = key[idx] * r * knorm[idx];
  float out_v = y;
  if (idx >= kIndexDim - 64) {
    const bool first = (idx & 1) == 0;
    const int partner = first ? idx + 1 : idx - 1;
    const float yo = key[partner] * r * knorm[partner];
    out_v = detail::rope_value(y, yo, first, rope[(idx - (kIndexDim - 64)) >> 1], row * ratio);
  }
  if (fp8) {
    IndexKeyFp4* k = reinterpret_cast<IndexKeyFp4*>(keys) + row;
    detail::store_fp4_values(out_v, idx, k->v, k->scale, i < 16);
    if (blockIdx.x == 0 && i < 8) k->pad[i] = 0;
  } else if (i < 16) {
    detail::store_f16(out_v, reinterpret_cast<uint16_t*>(keys) + static_cast<int64_t>(row) * kIndexDim + idx);
  }
}

void check_positive_count(int n, int hi, const char* what) {
  if (n < 1 || n > hi) throw std::invalid_argument(what);
}

kernels::LaunchShape shape_of(dim3 grid, dim3 block, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = block;
  s.stream = stream;
  return s;
}

float* fptr(void* base, int64_t byte_offset) { return reinterpret_cast<float*>(static_cast<uint8_t*>(base) + byte_offset); }
int32_t* iptr(void* base, int64_t byte_offset) {
  return reinterpret_cast<int32_t*>(static_cast<uint8_t*>(base) + byte_offset);
}

}  // namespace

void gemv_bf16(const uint16_t* w, const float* x, int n, int k, int m, float* y, cudaStream_t stream) {
  if (n < 1 || n > 8 || k < 8 || k % 8 != 0 || m < 1) throw std::invalid_argument("gemv_bf16: bad shape");
  const int64_t blocks = (static_cast<int64_t>(n) * m + 3) / 4;
  kernels::launch(shape_of(dim3(static_cast<unsigned>(blocks)), dim3(128), stream), gemv_bf16_kernel, w, x, n, k, m,
                  y);
  core::check_kernel_launch("gemv_bf16");
}

void gemm_bf16(const uint16_t* w, const float* x, int n, int k, int m, float* y, cudaStream_t stream) {
  if (n < 1 || k < 32 || k % 32 != 0 || m < 1) throw std::invalid_argument("gemm_bf16: bad shape");
  const dim3 grid(static_cast<unsigned>((m + 63) / 64), static_cast<unsigned>((n + 63) / 64));
  kernels::launch(shape_of(grid, dim3(128), stream), gemm_bf16_kernel, w, x, n, k, m, y);
  core::check_kernel_launch("gemm_bf16");
}

void kv_window(const float* kv, const float* norm_w, const int32_t* pos, int n, float eps, const float* rope,
               float* out_f32, void* ring, uint32_t fp16, cudaStream_t stream) {
  check_positive_count(n, 8, "kv_window: bad token count");
  kernels::launch(shape_of(dim3(n), dim3(512), stream), kv_window_kernel, kv, norm_w, pos, eps, rope, out_f32,
                  static_cast<uint8_t*>(ring), fp16 ? 0u : 1u);
  core::check_kernel_launch("kv_window");
}

void kv_window_stage(const float* kv, const float* norm_w, const int32_t* pos, int n, float eps,
                     const float* rope, void* stage, int stage_cap, void* ring, int ring_from, uint32_t fp16,
                     cudaStream_t stream) {
  if (n < 1) throw std::invalid_argument("kv_window_stage: bad token count");
  if (stage_cap < 1) throw std::invalid_argument("kv_window_stage: bad stage");
  kernels::launch(shape_of(dim3(n), dim3(512), stream), kv_window_stage_kernel, kv, norm_w, pos, eps, rope,
                  static_cast<uint8_t*>(stage), stage_cap, static_cast<uint8_t*>(ring), ring_from, fp16 ? 0u : 1u);
  core::check_kernel_launch("kv_window_stage");
}

void window_stage_copy(const void* ring, void* stage, int stage_cap, int first, int count, uint32_t fp16,
                       cudaStream_t stream) {
  if (count <= 0) return;
  if (stage_cap < 1) throw std::invalid_argument("window_stage_copy: bad stage");
  const int pieces = fp16 ? 1024 / 16 : 528 / 16;
  kernels::launch(shape_of(dim3(count), dim3(pieces), stream), window_copy_kernel, static_cast<const uint8_t*>(ring),
                  static_cast<uint8_t*>(stage), stage_cap, first, fp16 ? 1024 : 528);
  core::check_kernel_launch("window_stage_copy");
}

int64_t ds41_fixed_scratch_bytes() { return 49440; }
int64_t compress_batch_scratch_bytes(int64_t n) { return n * 6148 + 256; }

namespace {
bool layer_ok(const CompressLayer& l) {
  return (l.ratio == 1 || l.ratio == 2) && l.w_kv && l.norm && l.rope && l.state_a && l.cache &&
         (l.ratio == 1 || (l.w_gate && l.state_b)) && l.n_in >= 32 && l.n_in % 32 == 0;
}
}  // namespace

void CompressLayer::compress(const float* x, const int32_t* pos, int n, void* scratch, cudaStream_t stream) const {
  if (n < 1 || n > 8 || !layer_ok(*this)) throw std::invalid_argument("compress: bad args");
  float* kv = fptr(scratch, 0);
  float* gate = ratio > 1 ? fptr(scratch, kCompressGateOffset) : nullptr;
  gemv_bf16(w_kv, x, n, n_in, kLatent, kv, stream);
  if (gate) gemv_bf16(w_gate, x, n, n_in, kLatent, gate, stream);
  kernels::launch(shape_of(dim3(1), dim3(512), stream), compress_kernel, kv, gate, pos, n, ratio, eps, norm, rope,
                  state_a, ratio > 1 ? state_b : nullptr, static_cast<uint8_t*>(cache),
                  fptr(scratch, kCompressRowsOffset), iptr(scratch, kCompressIdsOffset), fp16 ? 0u : 1u);
  core::check_kernel_launch("compress");
  if (w_idx_k && index_keys)
    index_key(fptr(scratch, kCompressRowsOffset), iptr(scratch, kCompressIdsOffset), pos, n, stream);
}

void CompressLayer::compress_window(const float* x, const int32_t* pos, int n, void* scratch,
                                    cudaStream_t stream) const {
  if (n < 1 || n > 8 || !layer_ok(*this)) throw std::invalid_argument("compress_window: bad args");
  float* kv = fptr(scratch, 0);
  float* gate = ratio > 1 ? fptr(scratch, kCompressGateOffset) : nullptr;
  gemv_bf16(w_kv, x, n, n_in, kLatent, kv, stream);
  if (gate) gemv_bf16(w_gate, x, n, n_in, kLatent, gate, stream);
  kernels::launch(shape_of(dim3(n), dim3(512), stream), compress_batch_kernel, kv, gate, pos, ratio, eps, norm, rope,
                  state_a, ratio > 1 ? state_b : nullptr, static_cast<uint8_t*>(cache),
                  fptr(scratch, kCompressRowsOffset), iptr(scratch, kCompressIdsOffset), fp16 ? 0u : 1u);
  core::check_kernel_launch("compress_window");
  if (w_idx_k && index_keys)
    index_key(fptr(scratch, kCompressRowsOffset), iptr(scratch, kCompressIdsOffset), pos, n, stream);
}

void CompressLayer::compress_window_commit(const int32_t* pos, int n_accepted, void* scratch,
                                           cudaStream_t stream) const {
  if (n_accepted <= 0) return;
  if (n_accepted > 8 || !layer_ok(*this)) throw std::invalid_argument("compress_window_commit: bad args");
  kernels::launch(shape_of(dim3(1), dim3(512), stream), compress_state_kernel, fptr(scratch, 0),
                  ratio > 1 ? fptr(scratch, kCompressGateOffset) : nullptr, pos, n_accepted, ratio, state_a,
                  ratio > 1 ? state_b : nullptr);
  core::check_kernel_launch("compress_window_commit");
}

void CompressLayer::compress_batch(const float* x, const int32_t* pos, int n, void* scratch,
                                   cudaStream_t stream) const {
  if (n < 1 || n > 65535 || !layer_ok(*this)) throw std::invalid_argument("compress_batch: bad args");
  const int64_t nn = n;
  float* kv = fptr(scratch, 0);
  float* gate = ratio > 1 ? fptr(scratch, nn * 2048) : nullptr;
  float* rows = fptr(scratch, nn * 4096);
  int32_t* ids = iptr(scratch, nn * 6144);
  gemm_bf16(w_kv, x, n, n_in, kLatent, kv, stream);
  if (gate) gemm_bf16(w_gate, x, n, n_in, kLatent, gate, stream);
  kernels::launch(shape_of(dim3(n), dim3(512), stream), compress_batch_kernel, kv, gate, pos, ratio, eps, norm, rope,
                  state_a, ratio > 1 ? state_b : nullptr, static_cast<uint8_t*>(cache), rows, ids, fp16 ? 0u : 1u);
  core::check_kernel_launch("compress_batch");
  kernels::launch(shape_of(dim3(1), dim3(512), stream), compress_state_kernel, kv, gate, pos, n, ratio, state_a,
                  ratio > 1 ? state_b : nullptr);
  core::check_kernel_launch("compress_state");
  if (w_idx_k && index_keys) index_key(rows, ids, pos, n, stream);
}

void CompressLayer::index_key(const float* rows, const int32_t* row_ids, const int32_t* pos, int n,
                              cudaStream_t stream) const {
  (void)pos;
  if (n < 1 || n > 65535 || !w_idx_k || !idx_k_norm || !index_keys || !rope)
    throw std::invalid_argument("index_key: bad args");
  kernels::launch(shape_of(dim3(8, n), dim3(512), stream), index_key_kernel, rows, row_ids, ratio, eps, w_idx_k,
                  idx_k_norm, rope, static_cast<uint8_t*>(index_keys), fp16 ? 0u : 1u);
  core::check_kernel_launch("index_key");
}

}  // namespace trevik::models::deepseek41
