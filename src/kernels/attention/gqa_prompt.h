// Grouped-query prompt attention (head width 256): `rows` new tokens at positions n_past ..
// n_past + rows - 1 attend causally to cells 0 .. own position of the layer's cache, which already
// holds the chunk's own K and V. Position p is cell p (no ring); cells from the far part's start
// on come from the far planes (fp16 and int8 forms). An nvfp4 cache is refused (convert the range
// with kv4_to_int8 first); a k8v5 cache yields rotated output (kv8_rotate_rows turns it back).
//
// fp16 and k8v5 caches run fp16 tensor-core flash attention over 96 query rows of one KV head
// per CTA; int8 caches run int8 tensor cores with the query quantized per 64-value group, one
// query head and 64 or 128 tokens per CTA, optionally split over the KV range and merged. The
// shape and split count come from a cost model over the SM count of the plan device.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/attention/kv_views.h"

namespace trevik::kernels {

void gqa_prompt_attn(const float* q, const void* k16, const void* v16, int heads, int kv_heads,
                     int64_t n_past, int64_t rows, float* out, cudaStream_t stream, const KvInt8* kv,
                     float* scratch, int64_t scratch_floats, const KvFar* far);

// BF16 query and output; int8 or k8v5 caches only.
void gqa_prompt_attn_bf16(const uint16_t* q, int heads, int kv_heads, int64_t n_past, int64_t rows,
                          uint16_t* out, cudaStream_t stream, const KvInt8* kv, float* scratch,
                          int64_t scratch_floats, const KvFar* far);

// The device whose SM count the plan uses (negative: the current device).
void gqa_set_plan_device(int32_t device);

struct GqaPromptPlan {
  int shape = 4;   // 4: 64 tokens per CTA; 8: 128 tokens per CTA
  int splits = 1;  // 1 .. 8
};
GqaPromptPlan gqa_prompt_plan(int32_t heads, int64_t rows, int64_t kv_len, int64_t scratch_floats);

}  // namespace trevik::kernels
