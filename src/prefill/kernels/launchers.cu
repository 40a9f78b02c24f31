// The host launchers of the prompt layer kernels: argument checks, the choice of the geometry
// copy at every call, and the launch check.
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kernels/dense/rope.h"
#include "kernels/gemm8/i8_gemm.h"
#include "kernels/moe/moe.h"
#include "kernels/qsa/qsa_records.h"
#include "platform/log.h"
#include "prefill/kernels/copies.h"
#include "prefill/kernels/prefill_kernels.h"
#include "trevik/kernels/launch.h"

namespace trevik::prefill {

namespace {

[[noreturn]] void fail(const char* format, auto... args) {
  platform::log_error("trevik", format, args...);
  std::exit(1);
}

// Reads and clears the last CUDA error; a failure ends the process.
void check(const char* op) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) fail("prefill %s: %s", op, cudaGetErrorString(e));
}

// Runs `entry` of the copy in force with `args`, then checks the launch as `op`.
#define TREVIK_PREFILL_DISPATCH(op, entry, ...)    \
  do {                                             \
    switch (geometry_copy()) {                     \
      case 1: prefill_moe::entry(__VA_ARGS__); break; \
      case 2: prefill_a3b::entry(__VA_ARGS__); break; \
      default: prefill_flash::entry(__VA_ARGS__); break; \
    }                                              \
    check(op);                                     \
  } while (0)

// The rotary scalars of a scaling record for the 64-value rotary width; ends the process on an
// invalid record.
RopeArgs rope_args(const kernels::RopeScaling& scaling) {
  if (const char* why = scaling.check()) fail("prefill rope: invalid rope scaling: %s", why);
  const auto y = scaling.yarn_params(64);
  return {powf(static_cast<float>(scaling.freq_base), -0.03125f), y[0], y[1], y[2], y[3], y[4]};
}

kernels::RopeTab empty_table(const kernels::RopeScaling& scaling) {
  kernels::RopeTab tab;
  return *kernels::clear_rope_side(&tab, scaling);
}

template <class T>
void norm_rope_any(const T* x, int64_t xr, int64_t xh, T* y, int64_t yr, int64_t yh, const float* w, int64_t rows,
                   int64_t heads, int64_t hw, float eps, int64_t pos0, const kernels::RopeScaling& scaling,
                   cudaStream_t stream) {
  if (rows <= 0) return;
  const RopeArgs a = rope_args(scaling);
  if (hw < 64 || hw > 256 || hw % 32 != 0) fail("norm_rope: head width %lld", static_cast<long long>(hw));
  TREVIK_PREFILL_DISPATCH("norm_rope", norm_rope, x, xr, xh, y, yr, yh, w, rows, heads, hw, eps, pos0, a,
                          kernels::image_positions(), empty_table(scaling), stream);
}

template <class T>
void kv_append_any(const T* k, const T* v, int64_t tokens, int64_t base, const int32_t* table, int64_t block_len,
                   uint16_t* k16, uint16_t* v16, int8_t* k8, int8_t* v8, uint16_t* ks, uint16_t* vs,
                   cudaStream_t stream, const kernels::KvHostPools* pa, const kernels::KvHostPools* pb) {
  if (tokens <= 0) return;
  const kernels::KvHostPools a = pa ? *pa : kernels::KvHostPools{};
  const kernels::KvHostPools b = pb ? *pb : kernels::KvHostPools{};
  TREVIK_PREFILL_DISPATCH("kv_append", kv_append, k, v, tokens, base, table, block_len, k16, v16, k8, v8, ks, vs, a,
                          b, stream);
}

void hc_read_checked(bool fp8, uint16_t* streams, const uint16_t* layer_out, float* inject, const float* norm_w,
                     const uint16_t* inject_w, float eps, float* rstd, uint16_t* normed, void* plane,
                     float* plane_scales, int64_t tokens, cudaStream_t stream, const HcCombine* combine) {
  if (tokens <= 0) return;
  if (combine && combine->top_k > 16) fail("prefill hc_read: %d picks (at most 16)", combine->top_k);
  const bool pending = combine || layer_out;
  if (fp8) {
    prefill_a3b::hc_read(pending, true, streams, layer_out, inject, norm_w, inject_w, eps, rstd, nullptr, plane,
                         plane_scales, tokens, combine, stream);
    check("hc_read");
    return;
  }
  TREVIK_PREFILL_DISPATCH("hc_read", hc_read, pending, false, streams, layer_out, inject, norm_w, inject_w, eps, rstd,
                          normed, plane, plane_scales, tokens, combine, stream);
}

}  // namespace

int geometry_copy() {
  const int32_t g = kernels::native_geometry();
  return g == 1 || g == 2 ? g : 0;
}

Geometry current_geometry() {
  const int g = geometry_copy();
  return g == 1 ? kMoe : g == 2 ? kA3b : kFlash;
}

void route(const float* logits, int32_t* ids, float* weights, int64_t rows, int64_t n_expert, int64_t k,
           cudaStream_t stream, bool renormalise) {
  if ((k == 8 || k == 10) && (n_expert == 256 || n_expert == 512)) {
    TREVIK_PREFILL_DISPATCH("route", route, logits, ids, weights, rows, n_expert, k, renormalise, stream);
    return;
  }
  kernels::router_top10(logits, static_cast<int32_t>(rows), static_cast<int32_t>(n_expert), static_cast<int32_t>(k),
                        ids, weights, stream, renormalise);
}

void route_count(const int32_t* ids, int64_t count, uint32_t* counters, int32_t n_expert, cudaStream_t stream) {
  const int64_t blocks = count + 255 < 16384 ? (count + 255) / 256 : 64;
  TREVIK_PREFILL_DISPATCH("route_count", route_count, ids, count, counters, n_expert, static_cast<unsigned>(blocks),
                          stream);
}

void moe_combine(const float* expert_rows, const int32_t* out_rows, const float* weights, const uint16_t* shared_rows,
                 const float* shared_gate, uint16_t* out, int64_t rows, int64_t picks, cudaStream_t stream) {
  TREVIK_PREFILL_DISPATCH("moe_combine", moe_combine, expert_rows, out_rows, weights, shared_rows, shared_gate, out,
                          rows, picks, stream);
}

void moe_combine16(const uint16_t* expert_rows, const int32_t* out_rows, const float* weights,
                   const uint16_t* shared_rows, const float* shared_gate, uint16_t* out, int64_t rows, int64_t picks,
                   cudaStream_t stream) {
  if (picks != 8 && picks != 10) fail("moe_combine16: %lld picks", static_cast<long long>(picks));
  TREVIK_PREFILL_DISPATCH("moe_combine16", moe_combine16, expert_rows, out_rows, weights, shared_rows, shared_gate,
                          out, rows, picks, stream);
}

void norm_rope(const uint16_t* x, int64_t xr, int64_t xh, uint16_t* y, int64_t yr, int64_t yh, const float* w,
               int64_t rows, int64_t heads, int64_t hw, float eps, int64_t pos0, const kernels::RopeScaling& scaling,
               cudaStream_t stream) {
  norm_rope_any(x, xr, xh, y, yr, yh, w, rows, heads, hw, eps, pos0, scaling, stream);
}

void norm_rope(const float* x, int64_t xr, int64_t xh, float* y, int64_t yr, int64_t yh, const float* w, int64_t rows,
               int64_t heads, int64_t hw, float eps, int64_t pos0, const kernels::RopeScaling& scaling,
               cudaStream_t stream) {
  norm_rope_any(x, xr, xh, y, yr, yh, w, rows, heads, hw, eps, pos0, scaling, stream);
}

void rope(float* x, int32_t rows, int64_t heads, int64_t head_stride, int64_t row_stride, int64_t pos0,
          const kernels::RopeScaling& scaling, cudaStream_t stream) {
  const RopeArgs a = rope_args(scaling);
  TREVIK_PREFILL_DISPATCH("rope", rope, x, rows, heads, head_stride, row_stride, pos0, a, kernels::image_positions(),
                          empty_table(scaling), stream);
}

void rms_rows(float* x, const float* w, int64_t rows, int64_t n, int64_t row_stride, float eps, cudaStream_t stream) {
  if (rows <= 0) return;
  TREVIK_PREFILL_DISPATCH("rms_rows", rms_rows, x, w, rows, n, row_stride, eps, stream);
}

void gate_attn(const float* a, const float* q, uint16_t* o, int64_t rows, cudaStream_t stream) {
  TREVIK_PREFILL_DISPATCH("gate_attn", gate_attn, a, q, o, rows, stream);
}

void r_narrow(void* buffer, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  // Upward doubling ranges: range [d, 2d) reads bytes [4d, 8d) and writes [2d, 4d), all read already.
  switch (geometry_copy()) {
    case 1: prefill_moe::width_range(buffer, 0, 1, true, stream); break;
    case 2: prefill_a3b::width_range(buffer, 0, 1, true, stream); break;
    default: prefill_flash::width_range(buffer, 0, 1, true, stream); break;
  }
  for (int64_t d = 1; d < n; d *= 2) {
    const int64_t end = 2 * d < n ? 2 * d : n;
    switch (geometry_copy()) {
      case 1: prefill_moe::width_range(buffer, d, end, true, stream); break;
      case 2: prefill_a3b::width_range(buffer, d, end, true, stream); break;
      default: prefill_flash::width_range(buffer, d, end, true, stream); break;
    }
  }
  check("r_narrow");
}

void r_widen(void* buffer, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  // Downward halving ranges: [h, m) with h = ceil(m / 2) reads bytes [2h, 2m), writes [4h, 4m).
  const int copy = geometry_copy();
  auto run = [&](int64_t first, int64_t end) {
    switch (copy) {
      case 1: prefill_moe::width_range(buffer, first, end, false, stream); break;
      case 2: prefill_a3b::width_range(buffer, first, end, false, stream); break;
      default: prefill_flash::width_range(buffer, first, end, false, stream); break;
    }
  };
  for (int64_t m = n; m > 1;) {
    const int64_t h = (m + 1) / 2;
    run(h, m);
    m = h;
  }
  run(0, 1);
  check("r_widen");
}

void hc_read(uint16_t* streams, const uint16_t* layer_out, float* inject, const float* norm_w, const uint16_t* inject_w,
             float eps, float* rstd, uint16_t* normed, int8_t* plane, float* plane_scales, int64_t tokens,
             cudaStream_t stream, const HcCombine* combine) {
  hc_read_checked(false, streams, layer_out, inject, norm_w, inject_w, eps, rstd, normed, plane, plane_scales, tokens,
                  stream, combine);
}

void hc_read_fp8(uint16_t* streams, const uint16_t* layer_out, float* inject, const float* norm_w,
                 const uint16_t* inject_w, float eps, float* rstd, uint8_t* plane, float* plane_scales, int64_t tokens,
                 cudaStream_t stream, const HcCombine* combine) {
  hc_read_checked(true, streams, layer_out, inject, norm_w, inject_w, eps, rstd, nullptr, plane, plane_scales, tokens,
                  stream, combine);
}

void gr_broadcast(const float* embedding, uint16_t* streams, int64_t tokens, cudaStream_t stream) {
  TREVIK_PREFILL_DISPATCH("gr_broadcast", gr_broadcast, embedding, streams, tokens, stream);
}

void gr_silu(const float* values, uint16_t* out, int64_t tokens, cudaStream_t stream, uint16_t* low) {
  TREVIK_PREFILL_DISPATCH("gr_silu", gr_silu, values, out, low, tokens, stream);
}

void gr_mix_r(const uint16_t* streams, const float* rstd, const float* norm_w, const float* gates, float* out_f32,
              uint16_t* out_bf16, int64_t tokens, cudaStream_t stream, uint16_t* out_f16, uint16_t* low) {
  TREVIK_PREFILL_DISPATCH("gr_mix_r", gr_mix_r, streams, rstd, norm_w, gates, out_f32, out_bf16, tokens, out_f16, low,
                          stream);
}

void gr_mix_r(const float* streams, const float* rstd, const float* norm_w, const float* gates, float* out_f32,
              uint16_t* out_bf16, int64_t tokens, cudaStream_t stream, uint16_t* out_f16, uint16_t* low) {
  TREVIK_PREFILL_DISPATCH("gr_mix_r", gr_mix_r, streams, rstd, norm_w, gates, out_f32, out_bf16, tokens, out_f16, low,
                          stream);
}

void gr_norm_rs(const float* streams, const float* norm_w, float eps, float* rstd, uint16_t* normed, int64_t tokens,
                cudaStream_t stream, uint16_t* low) {
  TREVIK_PREFILL_DISPATCH("gr_norm_rs", gr_norm_rs, streams, norm_w, eps, rstd, normed, low, tokens, stream);
}

void gr_write(uint16_t* streams, const uint16_t* layer_out, const float* inject, int64_t tokens, cudaStream_t stream) {
  TREVIK_PREFILL_DISPATCH("gr_write", gr_write, streams, layer_out, inject, tokens, stream);
}

void kv_append(const uint16_t* k, const uint16_t* v, int64_t tokens, int64_t base, const int32_t* table,
               int64_t block_len, uint16_t* k16, uint16_t* v16, int8_t* k8, int8_t* v8, uint16_t* k_scales,
               uint16_t* v_scales, cudaStream_t stream, const kernels::KvHostPools* pools_a,
               const kernels::KvHostPools* pools_b) {
  kv_append_any(k, v, tokens, base, table, block_len, k16, v16, k8, v8, k_scales, v_scales, stream, pools_a, pools_b);
}

void kv_append(const float* k, const float* v, int64_t tokens, int64_t base, const int32_t* table, int64_t block_len,
               uint16_t* k16, uint16_t* v16, int8_t* k8, int8_t* v8, uint16_t* k_scales, uint16_t* v_scales,
               cudaStream_t stream, const kernels::KvHostPools* pools_a, const kernels::KvHostPools* pools_b) {
  kv_append_any(k, v, tokens, base, table, block_len, k16, v16, k8, v8, k_scales, v_scales, stream, pools_a, pools_b);
}

namespace {

bool aligned(const void* p, uintptr_t to) { return reinterpret_cast<uintptr_t>(p) % to == 0; }

template <class E>
bool gr_up_mix_any(const uint16_t* act, const uint16_t* up_w, const E* streams, const float* rstd,
                   const float* norm_w, float* out, uint16_t* out_bf16, int64_t tokens, cudaStream_t stream,
                   uint16_t* out_f16, uint16_t* low) {
  if (!aligned(act, 16) || !aligned(up_w, 16) || !aligned(rstd, 16) || !aligned(streams, 8) || !aligned(norm_w, 8) ||
      !aligned(out, 8) || !aligned(out_bf16, 4) || !aligned(out_f16, 4) || !aligned(low, 4))
    return false;
  if (tokens < 1) return true;
  TREVIK_PREFILL_DISPATCH("gr_up_mix", gr_up_mix, act, up_w, streams, rstd, norm_w, out, out_bf16, tokens, out_f16,
                          low, stream);
  return true;
}

}  // namespace

bool gr_up_mix(const uint16_t* act, const uint16_t* up_w, const uint16_t* streams, const float* rstd,
               const float* norm_w, float* out_f32, uint16_t* out_bf16, int64_t tokens, cudaStream_t stream,
               uint16_t* out_f16, uint16_t* low) {
  return gr_up_mix_any(act, up_w, streams, rstd, norm_w, out_f32, out_bf16, tokens, stream, out_f16, low);
}

bool gr_up_mix(const uint16_t* act, const uint16_t* up_w, const float* streams, const float* rstd, const float* norm_w,
               float* out_f32, uint16_t* out_bf16, int64_t tokens, cudaStream_t stream, uint16_t* out_f16,
               uint16_t* low) {
  return gr_up_mix_any(act, up_w, streams, rstd, norm_w, out_f32, out_bf16, tokens, stream, out_f16, low);
}

namespace {

// The 8-bit up-mix copies the activation plane and the up codes in 16-byte pieces.
void check_up_mix_q_operands(const void* plane, const void* up_codes) {
  if (!aligned(plane, 16) || !aligned(up_codes, 16)) {
    fail("prefill gr_up_mix_q: the activation plane and the up codes must be 16-byte aligned");
  }
}

}  // namespace

void gr_up_mix_q(const float* low_rank, int8_t* plane, float* plane_scales, const int8_t* up_codes,
                 const float* up_scales, const uint16_t* streams, const float* rstd, const float* norm_w,
                 float* out_f32, uint16_t* out_bf16, uint16_t* out_f16, int64_t tokens, cudaStream_t stream) {
  if (tokens <= 0) return;
  check_up_mix_q_operands(plane, up_codes);
  TREVIK_PREFILL_DISPATCH("gr_silu_q", gr_silu_q, false, low_rank, plane, plane_scales, tokens, stream);
  TREVIK_PREFILL_DISPATCH("gr_up_mix_q", gr_up_mix_q, false, plane, plane_scales, up_codes, up_scales, streams, rstd,
                          norm_w, out_f32, out_bf16, out_f16, tokens, stream);
}

void gr_up_mix_q_fp8(const float* low_rank, uint8_t* plane, float* plane_scales, const uint8_t* up_codes,
                     const uint16_t* up_scales, const uint16_t* streams, const float* rstd, const float* norm_w,
                     float* out_f32, uint16_t* out_bf16, uint16_t* out_f16, int64_t tokens, cudaStream_t stream) {
  if (tokens <= 0) return;
  check_up_mix_q_operands(plane, up_codes);
  prefill_a3b::gr_silu_q(true, low_rank, plane, plane_scales, tokens, stream);
  check("gr_silu_q");
  prefill_a3b::gr_up_mix_q(true, plane, plane_scales, up_codes, up_scales, streams, rstd, norm_w, out_f32, out_bf16,
                           out_f16, tokens, stream);
  check("gr_up_mix_q");
}

int64_t blob_bytes(const Geometry& g) { return 3 * g.ffn * g.width / 4 + 3 * g.ffn * g.width / 32; }

void blob_dequant_f16(const uint8_t* blob, uint16_t* gate_up, uint16_t* down, cudaStream_t stream) {
  TREVIK_PREFILL_DISPATCH("blob_dequant_f16", blob_dequant_f16, blob, gate_up, down, stream);
}

void swiglu_interleaved(const float* gate_up, uint16_t* out, int64_t tokens, cudaStream_t stream) {
  if (tokens <= 0) return;
  TREVIK_PREFILL_DISPATCH("swiglu_interleaved", swiglu_interleaved, gate_up, out, tokens, stream);
}

void swiglu_pair_i8(const uint16_t* gate, const uint16_t* up, int8_t* plane, int64_t tokens, cudaStream_t stream,
                    int64_t n) {
  if (tokens <= 0) return;
  const int64_t cols = n > 0 ? n : current_geometry().ffn;
  float* scales = static_cast<float*>(const_cast<void*>(i8::i8_plane_scales(plane, tokens, cols)));
  TREVIK_PREFILL_DISPATCH("swiglu_pair_i8", swiglu_pair_i8, gate, up, plane, scales, tokens, n, stream);
}

void gather_rows16(const uint16_t* src, const int32_t* indices, uint16_t* dst, int64_t tokens, int64_t width,
                   cudaStream_t stream) {
  if (tokens <= 0) return;
  TREVIK_PREFILL_DISPATCH("gather_rows16", gather_rows16, src, indices, dst, tokens, width, stream);
}

void copy_i32(int32_t* dst, const int32_t* src, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  TREVIK_PREFILL_DISPATCH("copy_i32", copy_i32, dst, src, n, stream);
}

void to_bf16(const float* in, uint16_t* out, int64_t n, cudaStream_t stream, uint16_t* low) {
  if (n <= 0) return;
  TREVIK_PREFILL_DISPATCH("to_bf16", to_bf16, in, out, n, low, stream);
}

void to_f16(const float* in, uint16_t* out, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  TREVIK_PREFILL_DISPATCH("to_f16", to_f16, in, out, n, stream);
}

namespace {

__global__ void h_to_f_kernel(const uint16_t* in, float* out, int64_t n) {
  const int64_t g = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const int64_t i = 8 * g;
  if (i >= n) return;
  if (i + 8 <= n) {
    const uint4 raw = reinterpret_cast<const uint4*>(in)[g];
    uint16_t h[8];
    memcpy(h, &raw, 16);
    float4 lo, hi;
    lo.x = f16_float(h[0]), lo.y = f16_float(h[1]), lo.z = f16_float(h[2]), lo.w = f16_float(h[3]);
    hi.x = f16_float(h[4]), hi.y = f16_float(h[5]), hi.z = f16_float(h[6]), hi.w = f16_float(h[7]);
    reinterpret_cast<float4*>(out)[2 * g] = lo;
    reinterpret_cast<float4*>(out)[2 * g + 1] = hi;
    return;
  }
  for (int64_t j = i; j < n; ++j) out[j] = f16_float(in[j]);
}

}  // namespace

void h_to_f(const uint16_t* in, float* out, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  kernels::LaunchShape sh;
  sh.grid = dim3(static_cast<unsigned>((n + 2047) / 2048));
  sh.block = dim3(256);
  sh.stream = stream;
  kernels::launch(sh, h_to_f_kernel, in, out, n);
}

}  // namespace trevik::prefill
