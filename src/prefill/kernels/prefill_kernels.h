// The per-layer prompt kernels: routing and expert combine, rotary embedding, row norms, the
// attention gate, residual width changes, the hyper-connection read and mixes, KV append,
// conversions, gathers, SwiGLU and blob dequantisation.
//
// Every launcher runs on the caller's stream, picks the kernel copy of the loaded model's native
// geometry at each call (1 moe, 2 a3b, any other value flash) and, after its launches, reads the
// last CUDA error once: a failure logs "prefill <operation>: <error text>" and exits with code 1.
// 16-bit buffers are raw words holding bfloat16 or IEEE half values as each launcher says.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/qsa/qsa_records.h"
#include "trevik/kernels/rope_scaling.h"

namespace trevik::prefill {

// The widths one geometry copy fixes at compile time.
struct Geometry {
  int64_t width;       // W, the model width
  int64_t heads;       // H, query heads of 256 values
  int64_t ffn;         // F, the expert width
  int64_t rank;        // R, the hyper-connection read rank
};
inline constexpr Geometry kFlash{2560, 24, 640, 320};
inline constexpr Geometry kMoe{2048, 16, 512, 320};
inline constexpr Geometry kA3b{2048, 16, 512, 256};

// The copy of the current `native_geometry`: 1 moe, 2 a3b, every other value flash (0).
int geometry_copy();
// The widths of the copy in force.
Geometry current_geometry();

// ---- routing and expert combine ----

// Softmax top-k routing of rows x n_expert f32 logits into rows x k ids and weights. 256 or 512
// experts with 8 or 10 picks run the warp-per-row kernel; other shapes go to `router_top10`.
void route(const float* logits, int32_t* ids, float* weights, int64_t rows, int64_t n_expert, int64_t k,
           cudaStream_t stream, bool renormalise);
// Adds every id in [0, n_expert) of the first `count` ids to counters[id] (atomically).
void route_count(const int32_t* ids, int64_t count, uint32_t* counters, int32_t n_expert, cudaStream_t stream);
// out[r][c] = bf16(sum_j weights[r][j] * expert[out_rows[r][j]][c] + sigmoid(gate[r]) * shared[r][c]);
// f32 expert rows, any pick count (below 1: the gated shared row alone).
void moe_combine(const float* expert_rows, const int32_t* out_rows, const float* weights, const uint16_t* shared_rows,
                 const float* shared_gate, uint16_t* out, int64_t rows, int64_t picks, cudaStream_t stream);
// The same with bfloat16 expert rows; only 8 or 10 picks ("moe_combine16: %lld picks", exit 1).
void moe_combine16(const uint16_t* expert_rows, const int32_t* out_rows, const float* weights,
                   const uint16_t* shared_rows, const float* shared_gate, uint16_t* out, int64_t rows, int64_t picks,
                   cudaStream_t stream);

// ---- rotary embedding ----

// RMS-normalises each head (weights w, one per head value) and rotates its first 64 values as 32
// pairs (i, i + 32); positions pos0 + row, or the card's image positions when set. Rows of
// bfloat16 (uint16_t) or f32; y may be x. Head width 64..256, a multiple of 32.
void norm_rope(const uint16_t* x, int64_t x_row_stride, int64_t x_head_stride, uint16_t* y, int64_t y_row_stride,
               int64_t y_head_stride, const float* w, int64_t rows, int64_t heads, int64_t head_width, float eps,
               int64_t pos0, const kernels::RopeScaling& scaling, cudaStream_t stream);
void norm_rope(const float* x, int64_t x_row_stride, int64_t x_head_stride, float* y, int64_t y_row_stride,
               int64_t y_head_stride, const float* w, int64_t rows, int64_t heads, int64_t head_width, float eps,
               int64_t pos0, const kernels::RopeScaling& scaling, cudaStream_t stream);
// Rotates the first 64 values of every head of f32 rows in place.
void rope(float* x, int32_t rows, int64_t heads, int64_t head_stride, int64_t row_stride, int64_t pos0,
          const kernels::RopeScaling& scaling, cudaStream_t stream);

// ---- row norm, attention gate, residual width changes ----

// x[r][j] = (rsqrt(eps + mean square of row r) * x[r][j]) * w[j], in place.
void rms_rows(float* x, const float* w, int64_t rows, int64_t n, int64_t row_stride, float eps, cudaStream_t stream);
// o = half(a * sigmoid(gate half of each 512-wide query projection head)).
void gate_attn(const float* a, const float* q, uint16_t* o, int64_t rows, cudaStream_t stream);
// n f32 values to n bfloat16 values in the buffer's first 2n bytes, in place.
void r_narrow(void* buffer, int64_t n, cudaStream_t stream);
// The reverse: n bfloat16 values widened to n f32 values in place.
void r_widen(void* buffer, int64_t n, cudaStream_t stream);

// ---- hyper-connection read and mixes ----

// The MoE combine folded into the hyper-connection read (all-zero when the read has none).
struct HcCombine {
  const uint16_t* expert_rows = nullptr;  // bf16 rows of W values, by row number
  const int32_t* ids = nullptr;           // T x top_k row numbers
  const float* weights = nullptr;         // T x top_k routing weights
  const uint16_t* shared_rows = nullptr;  // T x W bf16 shared-expert output
  const float* shared_gate = nullptr;     // T shared-expert gate logits
  int32_t top_k = 0;                      // at most 16
};

void hc_read(uint16_t* streams, const uint16_t* layer_out, float* inject, const float* norm_w, const uint16_t* inject_w,
             float eps, float* rstd, uint16_t* normed, int8_t* plane, float* plane_scales, int64_t tokens,
             cudaStream_t stream, const HcCombine* combine);
void hc_read_fp8(uint16_t* streams, const uint16_t* layer_out, float* inject, const float* norm_w,
                 const uint16_t* inject_w, float eps, float* rstd, uint8_t* plane, float* plane_scales, int64_t tokens,
                 cudaStream_t stream, const HcCombine* combine);
void gr_broadcast(const float* embedding, uint16_t* streams, int64_t tokens, cudaStream_t stream);
void gr_silu(const float* values, uint16_t* out, int64_t tokens, cudaStream_t stream, uint16_t* low = nullptr);
void gr_mix_r(const uint16_t* streams, const float* rstd, const float* norm_w, const float* gates, float* out_f32,
              uint16_t* out_bf16, int64_t tokens, cudaStream_t stream, uint16_t* out_f16 = nullptr,
              uint16_t* low = nullptr);
void gr_mix_r(const float* streams, const float* rstd, const float* norm_w, const float* gates, float* out_f32,
              uint16_t* out_bf16, int64_t tokens, cudaStream_t stream, uint16_t* out_f16 = nullptr,
              uint16_t* low = nullptr);
void gr_norm_rs(const float* streams, const float* norm_w, float eps, float* rstd, uint16_t* normed, int64_t tokens,
                cudaStream_t stream, uint16_t* low = nullptr);
void gr_write(uint16_t* streams, const uint16_t* layer_out, const float* inject, int64_t tokens, cudaStream_t stream);

// ---- fused up product and mix ----

// The up product of bf16 activations (T x R) with the bf16 up weight (4W x R) and the mix, in one
// pass. Returns false, launching nothing, when an operand is misaligned (activations, weight and
// rstd 16 bytes; streams, norm weight and f32 output 8; 16-bit outputs 4).
bool gr_up_mix(const uint16_t* act, const uint16_t* up_w, const uint16_t* streams, const float* rstd,
               const float* norm_w, float* out_f32, uint16_t* out_bf16, int64_t tokens, cudaStream_t stream,
               uint16_t* out_f16 = nullptr, uint16_t* low = nullptr);
bool gr_up_mix(const uint16_t* act, const uint16_t* up_w, const float* streams, const float* rstd, const float* norm_w,
               float* out_f32, uint16_t* out_bf16, int64_t tokens, cudaStream_t stream, uint16_t* out_f16 = nullptr,
               uint16_t* low = nullptr);
// SiLU of the low-rank values into an int8 plane (from bf16-rounded values), then the int8 up
// product (f32 row scales) and the mix.
void gr_up_mix_q(const float* low_rank, int8_t* plane, float* plane_scales, const int8_t* up_codes,
                 const float* up_scales, const uint16_t* streams, const float* rstd, const float* norm_w,
                 float* out_f32, uint16_t* out_bf16, uint16_t* out_f16, int64_t tokens, cudaStream_t stream);
// The same with E4M3 codes (bf16 up row scales), always in the 2048-wide a3b copy.
void gr_up_mix_q_fp8(const float* low_rank, uint8_t* plane, float* plane_scales, const uint8_t* up_codes,
                     const uint16_t* up_scales, const uint16_t* streams, const float* rstd, const float* norm_w,
                     float* out_f32, uint16_t* out_bf16, uint16_t* out_f16, int64_t tokens, cudaStream_t stream);

// ---- KV append ----

// Stores T tokens' K and V rows (two heads of 256) at positions base.. into the VRAM cells of the
// block table (negative: not resident) and into up to two host pool sets (null: none). A non-null
// VRAM K 16-bit pool selects the f16 form, else the int8 form with one f16 scale per 64 values.
void kv_append(const uint16_t* k, const uint16_t* v, int64_t tokens, int64_t base, const int32_t* table,
               int64_t block_len, uint16_t* k16, uint16_t* v16, int8_t* k8, int8_t* v8, uint16_t* k_scales,
               uint16_t* v_scales, cudaStream_t stream, const kernels::KvHostPools* pools_a,
               const kernels::KvHostPools* pools_b);
void kv_append(const float* k, const float* v, int64_t tokens, int64_t base, const int32_t* table, int64_t block_len,
               uint16_t* k16, uint16_t* v16, int8_t* k8, int8_t* v8, uint16_t* k_scales, uint16_t* v_scales,
               cudaStream_t stream, const kernels::KvHostPools* pools_a, const kernels::KvHostPools* pools_b);

// ---- conversions, gathers, SwiGLU, blob dequantisation ----

// Bytes of one expert in the geometry's planar Q2_0 blob form.
int64_t blob_bytes(const Geometry& g);
// Expands one planar Q2_0 expert blob into f16 gate/up (2F x W, rows interleaved) and down (W x F).
void blob_dequant_f16(const uint8_t* blob, uint16_t* gate_up, uint16_t* down, cudaStream_t stream);
// f16 SwiGLU of interleaved gate/up f32 rows (T x 2F) into T x F.
void swiglu_interleaved(const float* gate_up, uint16_t* out, int64_t tokens, cudaStream_t stream);
// SwiGLU of bf16 gate and up rows (T x n) into an int8 plane with row scales; n <= 0 means F.
void swiglu_pair_i8(const uint16_t* gate, const uint16_t* up, int8_t* plane, int64_t tokens, cudaStream_t stream,
                    int64_t n);
// Destination row t = source row indices[t]; rows of `width` 16-bit values (a multiple of 8).
void gather_rows16(const uint16_t* src, const int32_t* indices, uint16_t* dst, int64_t tokens, int64_t width,
                   cudaStream_t stream);
void copy_i32(int32_t* dst, const int32_t* src, int64_t n, cudaStream_t stream);
void to_bf16(const float* in, uint16_t* out, int64_t n, cudaStream_t stream, uint16_t* low = nullptr);
void to_f16(const float* in, uint16_t* out, int64_t n, cudaStream_t stream);
// f16 to f32; leaves a failed launch to the caller's next check.
void h_to_f(const uint16_t* in, float* out, int64_t n, cudaStream_t stream);

}  // namespace trevik::prefill
