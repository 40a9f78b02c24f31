// Grouped-query decode attention: flash decoding in two kernels. The attention kernel gives each
// CTA one KV head, one tile of 16 (or 32) query rows (token x head-in-group) and one split of the
// 32-position blocks, decodes every cache format to fp16 tiles, multiplies on fp16 tensor cores
// with an online base-2 softmax, and writes an unnormalised partial per (row, head, split); the
// merge combines the splits and writes float rows and, optionally, a gated bf16 copy.
//
// Position p of a segment lives in cell p mod ring (the far part from `far.start` on). A k8v5
// cache holds Hadamard-rotated rows: the output comes out rotated (kv8_rotate_rows turns it back).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/attention/kv_views.h"

namespace trevik::kernels {

// Positions of one segment.
struct DecSeg {
  int64_t n_past = 0;   // position of the first query row
  int64_t kv_len = 0;   // cells visible to every row of a non-causal segment
  int64_t window = 0;   // sliding window; < 1 = none
  int64_t ring = 0;     // cells of the cache ring
  int64_t min_pos = 0;  // lowest visible position (with a window only)
  int32_t causal = 1;
  int32_t first_block = 0;              // first 32-position block the splits walk
  int32_t shared_window = 0;            // the window's lower edge from the segment's first row
  const int32_t* pos_dev = nullptr;     // base position read on the device (replaces n_past)
  const uint32_t* tree_mask = nullptr;  // one word per query row: visible new positions
};

// Up to 64 segments built on the host and passed by value.
struct DecSegs {
  int32_t n = 1;
  int32_t row_start[65] = {};
  int32_t tile_start[65] = {};  // filled by the launch core
  void* k16[64] = {};
  void* v16[64] = {};
  KvInt8 kv[64];
  KvFar far[64];
  DecSeg seg[64];
};
static_assert(sizeof(DecSegs) < 32764, "DecSegs passes by value");

// Segments read from a device table (causal, no window): segment s reads slots[s * slot_stride].
struct DevDecSegs {
  const DevSegTable* table = nullptr;
  const SlotKv* slots = nullptr;
  int32_t slot_stride = 1;
  int64_t ring = 0;
};

// One segment of `rows` rows over the given planes (positions left at their defaults).
DecSegs dec_segs_one(const void* k16, const void* v16, int rows, const KvInt8* kv);

// Floats of partials for rows x heads x splits (head width 256).
int64_t gqa_decode_attn_scratch(int64_t rows, int32_t heads, int32_t splits);

// One slot, head width 256.
void gqa_decode_attn(const float* q, const void* k16, const void* v16, int heads, int kv_heads,
                     int64_t n_past, int n_new, float* scratch, int64_t ring, float* out, cudaStream_t stream,
                     const int32_t* pos_dev = nullptr, const KvInt8* kv = nullptr,
                     const float* gate = nullptr, uint16_t* out_bf16 = nullptr, const KvFar* far = nullptr,
                     const uint32_t* tree_mask = nullptr);

// The device-table form, head width 256; `tiles` is the table's tile count.
void gqa_decode_attn_segs_dev(const float* q, int heads, int kv_heads, int rows, int tiles,
                              const DevSegTable* table, const SlotKv* slots, int32_t slot_stride,
                              bool quantized, bool fp4, float* scratch, int64_t ring, float* out,
                              cudaStream_t stream, const float* gate = nullptr, uint16_t* out_bf16 = nullptr);

// The launch core over filled segments (tile_start is filled here); head width 128 or 256.
// n_blocks bounds the 32-position blocks a split walks (from each segment's first_block).
void gqa_decode_launch(int head_width, const float* q, int heads, int kv_heads, DecSegs& segs, float* scratch,
                       int n_blocks, float* out, cudaStream_t stream, const float* gate, uint16_t* out_bf16,
                       bool fewer_splits);

}  // namespace trevik::kernels
