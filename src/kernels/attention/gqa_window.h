// Window attention of the drafters: a window of new rows over a slot's cache whose K and V are
// already written. Rows are not causal among themselves unless asked: every row sees the cells
// in [lo, kv_len), lo limited by a sliding window and min_pos. Head widths 128 and 256; the
// kernels are those of the decode attention.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/attention/kv_views.h"

namespace trevik::kernels {

struct WindowAttnSeg {
  const void* k16 = nullptr;
  const void* v16 = nullptr;
  int64_t n_past = 0;
  int32_t rows = 0;
  int64_t kv_len = 0;
  int64_t window = 0;
  int64_t ring = 0;
  uint8_t shared_window = 0;  // honoured for non-causal segments only
  KvInt8 kv;
  int64_t min_pos = 0;
  const int32_t* pos_dev = nullptr;  // run-time base position (null = n_past)
  uint8_t causal = 0;
};

// Floats of scratch for a position span n.
int64_t gqa_window_attn_scratch(int64_t n, int32_t rows, int32_t heads, int32_t hd);

void gqa_window_attn(const float* q, const void* k16, const void* v16, int heads, int kv_heads, int hd,
                     int64_t n_past, int n_new, int64_t kv_len, int64_t window, int64_t ring, float* scratch,
                     int64_t n, float* out, cudaStream_t stream, bool shared_window = false,
                     const KvInt8* kv = nullptr, int64_t min_pos = 0);

void gqa_window_attn_segs(const float* q, int heads, int kv_heads, int hd, const WindowAttnSeg* segs,
                          int count, float* scratch, int64_t n, float* out, cudaStream_t stream,
                          bool fewer_splits = false, uint16_t* out_bf16 = nullptr);

}  // namespace trevik::kernels
