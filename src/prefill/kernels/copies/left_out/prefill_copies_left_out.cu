// Stands in for the prompt layer kernels' geometry copies (copies/copy_*.cu) in a build that
// leaves them out.
#include "kernels/left_out.h"
#include "prefill/kernels/copies.h"

namespace trevik::prefill {

#define TREVIK_PREFILL_COPY_LEFT_OUT(NS)                                                                       \
  void NS::load_module() {}                                                                                    \
  void NS::route(const float*, int32_t*, float*, int64_t, int64_t, int64_t, bool, cudaStream_t) {              \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::route_count(const int32_t*, int64_t, uint32_t*, int32_t, unsigned, cudaStream_t) {                  \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::moe_combine(const float*, const int32_t*, const float*, const uint16_t*, const float*, uint16_t*,   \
      int64_t, int64_t, cudaStream_t) {                                                                        \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::moe_combine16(const uint16_t*, const int32_t*, const float*, const uint16_t*, const float*,         \
      uint16_t*, int64_t, int64_t, cudaStream_t) {                                                             \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::norm_rope(const uint16_t*, int64_t, int64_t, uint16_t*, int64_t, int64_t, const float*, int64_t,    \
      int64_t, int64_t, float, int64_t, const RopeArgs&, const int32_t*, kernels::RopeTab, cudaStream_t) {     \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::norm_rope(const float*, int64_t, int64_t, float*, int64_t, int64_t, const float*, int64_t,          \
      int64_t, int64_t, float, int64_t, const RopeArgs&, const int32_t*, kernels::RopeTab, cudaStream_t) {     \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::rope(float*, int64_t, int64_t, int64_t, int64_t, int64_t, const RopeArgs&, const int32_t*,          \
      kernels::RopeTab, cudaStream_t) {                                                                        \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::rms_rows(float*, const float*, int64_t, int64_t, int64_t, float, cudaStream_t) {                    \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::gate_attn(const float*, const float*, uint16_t*, int64_t, cudaStream_t) {                           \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::width_range(void*, int64_t, int64_t, bool, cudaStream_t) {                                          \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::kv_append(const uint16_t*, const uint16_t*, int64_t, int64_t, const int32_t*, int64_t, uint16_t*,   \
      uint16_t*, int8_t*, int8_t*, uint16_t*, uint16_t*, const kernels::KvHostPools&, const                    \
      kernels::KvHostPools&, cudaStream_t) {                                                                   \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::kv_append(const float*, const float*, int64_t, int64_t, const int32_t*, int64_t, uint16_t*,         \
      uint16_t*, int8_t*, int8_t*, uint16_t*, uint16_t*, const kernels::KvHostPools&, const                    \
      kernels::KvHostPools&, cudaStream_t) {                                                                   \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::blob_dequant_f16(const uint8_t*, uint16_t*, uint16_t*, cudaStream_t) {                              \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::swiglu_interleaved(const float*, uint16_t*, int64_t, cudaStream_t) {                                \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::swiglu_pair_i8(const uint16_t*, const uint16_t*, int8_t*, float*, int64_t, int64_t, cudaStream_t) { \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::gather_rows16(const uint16_t*, const int32_t*, uint16_t*, int64_t, int64_t, cudaStream_t) {         \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::copy_i32(int32_t*, const int32_t*, int64_t, cudaStream_t) {                                         \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::to_bf16(const float*, uint16_t*, int64_t, uint16_t*, cudaStream_t) {                                \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::to_f16(const float*, uint16_t*, int64_t, cudaStream_t) {                                            \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::hc_read(bool, bool, uint16_t*, const uint16_t*, float*, const float*, const uint16_t*, float,       \
      float*, uint16_t*, void*, float*, int64_t, const HcCombine*, cudaStream_t) {                             \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::gr_broadcast(const float*, uint16_t*, int64_t, cudaStream_t) {                                      \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::gr_silu(const float*, uint16_t*, uint16_t*, int64_t, cudaStream_t) {                                \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::gr_mix_r(const uint16_t*, const float*, const float*, const float*, float*, uint16_t*, int64_t,     \
      uint16_t*, uint16_t*, cudaStream_t) {                                                                    \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::gr_mix_r(const float*, const float*, const float*, const float*, float*, uint16_t*, int64_t,        \
      uint16_t*, uint16_t*, cudaStream_t) {                                                                    \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::gr_norm_rs(const float*, const float*, float, float*, uint16_t*, uint16_t*, int64_t,                \
      cudaStream_t) {                                                                                          \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::gr_write(uint16_t*, const uint16_t*, const float*, int64_t, cudaStream_t) {                         \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::gr_up_mix(const uint16_t*, const uint16_t*, const uint16_t*, const float*, const float*, float*,    \
      uint16_t*, int64_t, uint16_t*, uint16_t*, cudaStream_t) {                                                \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::gr_up_mix(const uint16_t*, const uint16_t*, const float*, const float*, const float*, float*,       \
      uint16_t*, int64_t, uint16_t*, uint16_t*, cudaStream_t) {                                                \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::gr_silu_q(bool, const float*, void*, float*, int64_t, cudaStream_t) {                               \
    kernels::left_out_instance("prefill_copies");                                                              \
  }                                                                                                            \
  void NS::gr_up_mix_q(bool, const void*, const float*, const void*, const void*, const uint16_t*, const       \
      float*, const float*, float*, uint16_t*, uint16_t*, int64_t, cudaStream_t) {                             \
    kernels::left_out_instance("prefill_copies");                                                              \
  }
TREVIK_PREFILL_COPIES(TREVIK_PREFILL_COPY_LEFT_OUT)
#undef TREVIK_PREFILL_COPY_LEFT_OUT

}  // namespace trevik::prefill
