// The launch entries every geometry copy provides. Each launches one kernel instance of its copy
// on the shape it is given and leaves the error check to the dispatching launcher.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/dense/rope.h"
#include "kernels/qsa/qsa_records.h"
#include "prefill/kernels/frame.cuh"
#include "prefill/kernels/prefill_kernels.h"
#include "trevik/kernels/launch.h"

// Each entry is a plain declaration, so a signature changed here must also change in every copy's
// definition. A definition left with the old parameters compiles as a separate overload, and the
// mismatch surfaces only when a call to the new form is linked. No parameter has a default, so
// `low`, `out_f16` and `combine` are passed explicitly even when null, and their order differs
// from the public launchers, with the stream last. `width_range` works on a range because widths
// change in place: f32 value 8 sits at bytes 32-35, but its bf16 form goes to bytes 16-17, inside
// f32 value 4.
#define TREVIK_PREFILL_COPY_ENTRIES                                                                               \
  void load_module();                                                                                             \
  void route(const float* logits, int32_t* ids, float* weights, int64_t rows, int64_t n_expert, int64_t k,        \
             bool renormalise, cudaStream_t stream);                                                              \
  void route_count(const int32_t* ids, int64_t count, uint32_t* counters, int32_t n_expert, unsigned blocks,      \
                   cudaStream_t stream);                                                                          \
  void moe_combine(const float* expert_rows, const int32_t* out_rows, const float* weights,                       \
                   const uint16_t* shared_rows, const float* shared_gate, uint16_t* out, int64_t rows,            \
                   int64_t picks, cudaStream_t stream);                                                           \
  void moe_combine16(const uint16_t* expert_rows, const int32_t* out_rows, const float* weights,                  \
                     const uint16_t* shared_rows, const float* shared_gate, uint16_t* out, int64_t rows,          \
                     int64_t picks, cudaStream_t stream);                                                         \
  void norm_rope(const uint16_t* x, int64_t xr, int64_t xh, uint16_t* y, int64_t yr, int64_t yh, const float* w,  \
                 int64_t rows, int64_t heads, int64_t hw, float eps, int64_t pos0, const RopeArgs& a,             \
                 const int32_t* image, kernels::RopeTab tab, cudaStream_t stream);                                \
  void norm_rope(const float* x, int64_t xr, int64_t xh, float* y, int64_t yr, int64_t yh, const float* w,        \
                 int64_t rows, int64_t heads, int64_t hw, float eps, int64_t pos0, const RopeArgs& a,             \
                 const int32_t* image, kernels::RopeTab tab, cudaStream_t stream);                                \
  void rope(float* x, int64_t rows, int64_t heads, int64_t head_stride, int64_t row_stride, int64_t pos0,         \
            const RopeArgs& a, const int32_t* image, kernels::RopeTab tab, cudaStream_t stream);                  \
  void rms_rows(float* x, const float* w, int64_t rows, int64_t n, int64_t row_stride, float eps,                 \
                cudaStream_t stream);                                                                             \
  void gate_attn(const float* a, const float* q, uint16_t* o, int64_t rows, cudaStream_t stream);                 \
  void width_range(void* buffer, int64_t first, int64_t end, bool narrow, cudaStream_t stream);                   \
  void kv_append(const uint16_t* k, const uint16_t* v, int64_t tokens, int64_t base, const int32_t* table,        \
                 int64_t block_len, uint16_t* k16, uint16_t* v16, int8_t* k8, int8_t* v8, uint16_t* ks,           \
                 uint16_t* vs, const kernels::KvHostPools& a, const kernels::KvHostPools& b,                      \
                 cudaStream_t stream);                                                                            \
  void kv_append(const float* k, const float* v, int64_t tokens, int64_t base, const int32_t* table,              \
                 int64_t block_len, uint16_t* k16, uint16_t* v16, int8_t* k8, int8_t* v8, uint16_t* ks,           \
                 uint16_t* vs, const kernels::KvHostPools& a, const kernels::KvHostPools& b,                      \
                 cudaStream_t stream);                                                                            \
  void blob_dequant_f16(const uint8_t* blob, uint16_t* gate_up, uint16_t* down, cudaStream_t stream);             \
  void swiglu_interleaved(const float* gate_up, uint16_t* out, int64_t tokens, cudaStream_t stream);              \
  void swiglu_pair_i8(const uint16_t* gate, const uint16_t* up, int8_t* plane, float* scales, int64_t tokens,     \
                      int64_t n, cudaStream_t stream);                                                            \
  void gather_rows16(const uint16_t* src, const int32_t* indices, uint16_t* dst, int64_t tokens, int64_t width,   \
                     cudaStream_t stream);                                                                        \
  void copy_i32(int32_t* dst, const int32_t* src, int64_t n, cudaStream_t stream);                                \
  void to_bf16(const float* in, uint16_t* out, int64_t n, uint16_t* low, cudaStream_t stream);                    \
  void to_f16(const float* in, uint16_t* out, int64_t n, cudaStream_t stream);                                    \
  void hc_read(bool pending, bool fp8, uint16_t* streams, const uint16_t* layer_out, float* inject,               \
               const float* norm_w, const uint16_t* inject_w, float eps, float* rstd, uint16_t* normed,           \
               void* plane, float* plane_scales, int64_t tokens, const HcCombine* combine, cudaStream_t stream);  \
  void gr_broadcast(const float* embedding, uint16_t* streams, int64_t tokens, cudaStream_t stream);              \
  void gr_silu(const float* values, uint16_t* out, uint16_t* low, int64_t tokens, cudaStream_t stream);           \
  void gr_mix_r(const uint16_t* streams, const float* rstd, const float* norm_w, const float* gates, float* out,  \
                uint16_t* out_bf16, int64_t tokens, uint16_t* out_f16, uint16_t* low, cudaStream_t stream);       \
  void gr_mix_r(const float* streams, const float* rstd, const float* norm_w, const float* gates, float* out,     \
                uint16_t* out_bf16, int64_t tokens, uint16_t* out_f16, uint16_t* low, cudaStream_t stream);       \
  void gr_norm_rs(const float* streams, const float* norm_w, float eps, float* rstd, uint16_t* normed,            \
                  uint16_t* low, int64_t tokens, cudaStream_t stream);                                            \
  void gr_write(uint16_t* streams, const uint16_t* layer_out, const float* inject, int64_t tokens,                \
                cudaStream_t stream);                                                                             \
  void gr_up_mix(const uint16_t* act, const uint16_t* up_w, const uint16_t* streams, const float* rstd,           \
                 const float* norm_w, float* out, uint16_t* out_bf16, int64_t tokens, uint16_t* out_f16,          \
                 uint16_t* low, cudaStream_t stream);                                                             \
  void gr_up_mix(const uint16_t* act, const uint16_t* up_w, const float* streams, const float* rstd,              \
                 const float* norm_w, float* out, uint16_t* out_bf16, int64_t tokens, uint16_t* out_f16,          \
                 uint16_t* low, cudaStream_t stream);                                                             \
  void gr_silu_q(bool fp8, const float* values, void* plane, float* scales, int64_t tokens, cudaStream_t stream);  \
  void gr_up_mix_q(bool fp8, const void* act, const float* act_scales, const void* up, const void* up_scales,     \
                   const uint16_t* streams, const float* rstd, const float* norm_w, float* out, uint16_t* out_bf16, \
                   uint16_t* out_f16, int64_t tokens, cudaStream_t stream);

// The geometry copies' namespaces (copies/copy_flash.cu, copy_moe.cu, copy_a3b.cu). The declarations
// and the left-out stub expand this one list.
#define TREVIK_PREFILL_COPIES(X) \
  X(prefill_flash)               \
  X(prefill_moe)                 \
  X(prefill_a3b)

// Wraps the whole entry list in one namespace, so `prefill_flash::route` and `prefill_moe::route`
// are different symbols with the same signature, and copies built for different widths can be
// linked into one program. The expansion has to stand inside trevik::prefill, because the entries
// name types such as HcCombine without qualification and find them through the enclosing
// namespace. It ends in a closing brace and needs no semicolon, which is why the copy list can
// place its X(...) items side by side with no separator.
#define TREVIK_PREFILL_COPY_DECLARE(NS) \
  namespace NS {                        \
  TREVIK_PREFILL_COPY_ENTRIES           \
  }

namespace trevik::prefill {
// The list receives the declaring macro by name, so X(prefill_flash) is rescanned into `namespace
// prefill_flash { ... }`, then the same for prefill_moe and prefill_a3b; the macro must therefore
// still be defined at this point. The launchers in trevik::prefill share many of these names, so
// dispatching code has to qualify its call: a bare `route` there means the launcher, while inside
// a copy's namespace it means that copy's entry. A name added to the list is declared here
// automatically, but it also needs its own definitions and a geometry value that selects it, since
// dispatch goes by number (1 moe, 2 a3b, otherwise flash).
TREVIK_PREFILL_COPIES(TREVIK_PREFILL_COPY_DECLARE)
}  // namespace trevik::prefill

#undef TREVIK_PREFILL_COPY_DECLARE
