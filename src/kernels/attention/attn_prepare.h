// Around the attention of the dense and hybrid layers: the preparation (per-head RMS norm of the
// query and key heads, rotary embedding, the Walsh-Hadamard transform of rotated pool formats,
// the query write and the KV append in the pool's format) and the sigmoid output gate.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

#include "kernels/attention/kv_views.h"
#include "trevik/kernels/rope_scaling.h"

namespace trevik::kernels {

// The rotary embedding of the preparation kernels. The caller fills the first four fields,
// `rope_spec_fill` the last two.
struct RopeSpec {
  int32_t n_rot = 0;  // rotary width (even, at most the head width)
  float base = 10000.0f;
  int8_t axis[128] = {};  // position axis (0, 1 or 2) of each rotation pair
  RopeScaling scaling;
  float inv_freq[128] = {};
  float mscale = 1.0f;  // filled when scaling is on, else the caller's value
};

// Copies `in` and fills `inv_freq` and `mscale`.
RopeSpec rope_spec_fill(const RopeSpec& in);

// One KV destination of the preparation: fp16 pools, a start slot and the quantized views.
struct PrepDest {
  void* k_cache = nullptr;
  void* v_cache = nullptr;
  const int32_t* start_dev = nullptr;  // when set, the start slot is read on the device
  int64_t start = 0;
  KvInt8 kv8;
  KvFar far;
};

// Up to 64 slots written by one launch: segment s owns tokens tok_start[s] .. tok_start[s+1]-1.
struct PrepSegs {
  int32_t n_segs = 1;
  int32_t tok_start[65] = {};
  void* k_cache[64] = {};
  void* v_cache[64] = {};
  const int32_t* start_dev[64] = {};
  int64_t start[64] = {};
  KvInt8 kv8[64];
  KvFar far[64];
};
static_assert(sizeof(PrepSegs) < 32764, "PrepSegs passes by value");

// The preparation reading its segments from a device table: segment s writes to slots[s * stride].
struct DevPrepSegs {
  const DevSegTable* segs = nullptr;
  const SlotKv* kv = nullptr;
  int32_t kv_stride = 1;
};

void attn_qk_prepare(const float* q_in, const float* k_in, const float* v_in, const float* q_norm,
                     const float* k_norm, float eps, const RopeSpec& rope, const int32_t* positions,
                     int64_t n_tokens, int n_q, int n_kv, float* q_out, void* k_cache, void* v_cache,
                     int64_t start, cudaStream_t stream, int head_width, bool gate_interleaved,
                     int64_t ring = 0, const int32_t* start_dev = nullptr, const KvInt8* kv8 = nullptr,
                     const KvFar* far = nullptr);

// BF16 projections and query output; head width 256, gate-interleaved query rows, no ring.
void attn_qk_prepare_bf16(const uint16_t* q_in, const uint16_t* k_in, const uint16_t* v_in,
                          const float* q_norm, const float* k_norm, float eps, const RopeSpec& rope,
                          const int32_t* positions, int64_t n_tokens, int n_q, int n_kv, uint16_t* q_out,
                          void* k_cache, void* v_cache, int64_t start, cudaStream_t stream,
                          const KvInt8* kv8 = nullptr, const KvFar* far = nullptr);

void attn_qk_prepare_segs(const float* q_in, const float* k_in, const float* v_in, const float* q_norm,
                          const float* k_norm, float eps, const RopeSpec& rope, const int32_t* positions,
                          int n_q, int n_kv, float* q_out, const PrepSegs& segs, cudaStream_t stream,
                          int head_width, bool gate_interleaved, int64_t ring = 0);

// Head width 256 with 512-value query rows.
void attn_qk_prepare_segs_dev(const float* q_in, const float* k_in, const float* v_in, const float* q_norm,
                              const float* k_norm, float eps, const RopeSpec& rope, const int32_t* positions,
                              int64_t n_tokens, int n_q, int n_kv, float* q_out, const DevSegTable* table,
                              const SlotKv* kv, int32_t kv_stride, cudaStream_t stream, int64_t ring = 0);

// out[i] = attn[i] * sigmoid(gate), the gate half of the gate-interleaved projection (256-wide heads).
void attn_gate(const float* attn, const float* qg, float* out, int64_t n_tokens, int n_heads,
               cudaStream_t stream);
// Gated rows to BF16 (with the optional per-token amax of the rounded values) or to E4M3 with a
// per-token scale amax / 448. BF16 projections; float or BF16 attention output. At most 32 heads.
void attn_gate_bf16(const float* attn, const uint16_t* qg, int64_t n_tokens, int n_heads, uint16_t* out,
                    float* amax, cudaStream_t stream);
void attn_gate_bf16_bf16(const uint16_t* attn, const uint16_t* qg, int64_t n_tokens, int n_heads,
                         uint16_t* out, float* amax, cudaStream_t stream);
void attn_gate_e4m3(const float* attn, const uint16_t* qg, int64_t n_tokens, int n_heads, uint8_t* out,
                    float* scales, cudaStream_t stream);
void attn_gate_e4m3_bf16(const uint16_t* attn, const uint16_t* qg, int64_t n_tokens, int n_heads,
                         uint8_t* out, float* scales, cudaStream_t stream);

}  // namespace trevik::kernels
