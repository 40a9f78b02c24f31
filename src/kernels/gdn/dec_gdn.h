// The gated-delta-net mixer of a decode window: the argument record every decode GDN kernel
// takes, the layer state layout, and the launchers of the fused, split and segmented windows.
//
// Geometry: every head has 128 key and 128 value dimensions; value head h reads key head
// h mod k_heads. A projected row holds the queries of all key heads, then their keys, then the
// values of all value heads, 128 channels each.
//
// Layer state (one per GDN layer and sequence, float32): the recurrent state, element (i, h, j)
// (key row i, value head h, value column j) at (i * v_heads + h) * 128 + j, followed by the
// convolution history, 3 floats per channel of the projected row (oldest first).
//
// Every launcher checks its arguments, launches on `stream` (dependently where the calling
// thread's launch state allows), reads the last CUDA error and returns 0; a failed check or
// launch is logged under the tag "trevik" and ends the process with exit code 1.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

// An activation block of 32 values: float16 scale, float16 sum of the unquantised values, 32
// signed codes (value = scale x code).
struct Q81Block {
  uint16_t d;
  uint16_t s;
  int8_t qs[32];
};
static_assert(sizeof(Q81Block) == 36);

// One layer of one decode window; passed by value to every kernel. Rows are numbered 0..n-1.
struct DecRecArgs {
  float* state = nullptr;                  // layer state (read; written only by `commit_single`)
  const float* qkv = nullptr;              // projected rows before the convolution
  const float* conv_w = nullptr;           // 4 taps per channel, oldest first
  const float* x = nullptr;                // hidden rows feeding the gate projections, `width` floats each
  const __nv_bfloat16* w_alpha = nullptr;  // decay-gate projection, one row of `width` per value head
  const __nv_bfloat16* w_beta = nullptr;   // write-strength projection, one row per value head
  const float* dt_bias = nullptr;          // per value head
  const float* ssm_a = nullptr;            // per value head, the negative decay rate
  const float* z = nullptr;                // output-gate rows, local heads x 128 per row
  const float* norm_w = nullptr;           // 128 norm weights shared by all heads
  float* conv_out = nullptr;               // convolved channels, row stride qkv_cols
  float* g_out = nullptr;                  // log-decay, row x v_heads + head
  float* beta_out = nullptr;               // write strength, row x v_heads + head
  float* out_f32 = nullptr;                // normalised gated output (nullable)
  __nv_bfloat16* out_bf16 = nullptr;       // the same in bfloat16 (nullable)
  float* pre_norm = nullptr;               // un-normalised output of the split recurrences
  Q81Block* out_q8 = nullptr;              // output in 32-value blocks, always written
  int32_t qkv_cols = 0;                    // (2 k_heads + v_heads) x 128
  int32_t width = 0;                       // 2048, 2560 or 5120
  int32_t k_heads = 0;
  int32_t v_heads = 0;
  float eps = 1e-6f;
  int32_t split_first = 0;           // first key head of this card's share
  int32_t split_heads = 0;           // key heads of this card's share; 0: no split
  float* raw_out = nullptr;          // convolution inputs, row stride qkv_cols (nullable)
  float* state_out = nullptr;        // state after the last row (nullable)
  bool commit_single = false;        // split recurrences: write a one-row window's state in place
  uint64_t* stamps = nullptr;        // profiling stamps, 10 per block (nullable)
  bool pdl_trigger = true;           // let the next kernel start early
  int32_t gate_silu = 0;             // 1: z x sigmoid(z); otherwise sigmoid(z)
  const int32_t* parents = nullptr;  // draft tree: parent row per row, -1 = committed state; null = chain
};

// One row of a window that covers several sequences; the rows of a sequence form a segment.
struct SegRow {
  float* state = nullptr;            // the sequence's state block (a layer's state at `layer_offset`)
  int32_t first_row;                 // first row of the segment within the window
  int32_t pos;                       // position within the segment; 0 marks its first row
  int32_t rows;                      // rows of the segment
  int32_t accepted;                  // rows the verify step accepted
  int32_t slot;                      // serve slot of the sequence
  const int32_t* parents = nullptr;  // draft tree over the segment's rows, or null for a chain
};

// Optional destinations of a segment (the entry of its first row is used).
struct SegDst {
  float* raw = nullptr;
  float* conv = nullptr;
  float* g = nullptr;
  float* beta = nullptr;
};

// Whether the window kernels serve a model width.
bool dec_gdn_width_ok(int width);
// Value heads this card serves; -1 for an invalid split.
int dec_gdn_local_heads(const DecRecArgs& a);

// The fused window: 1 to 16 rows, or 17 to 32 at width 5120.
int dec_gdn_rec(const DecRecArgs& a, int n, cudaStream_t stream);

// Log-decays and write strengths of n rows (1..256): gates[t * v_heads + h] and
// gates[(n + t) * v_heads + h].
int dec_gdn_gates(const DecRecArgs& a, int n, float* gates, cudaStream_t stream);
// The recurrence without clusters, leaving the un-normalised output in `pre_norm`.
int dec_gdn_rec_split(const DecRecArgs& a, int n, cudaStream_t stream);
// The gated RMS norm and quantisation of `pre_norm`.
int dec_gdn_rec_norm(const DecRecArgs& a, int n, cudaStream_t stream);

// The fused window per segment of a row table.
int dec_gdn_rec_seg(const DecRecArgs& a, const SegRow* table, uint64_t layer_offset, int entries,
                    int max_rows, cudaStream_t stream, const SegDst* dst, uint64_t dst_offset,
                    uint64_t gate_offset);
// Convolution, split recurrence and norm per segment, with gates from `dec_gdn_gates`.
int dec_gdn_rec_seg_split(const DecRecArgs& a, const SegRow* table, uint64_t layer_offset, int entries,
                          int max_rows, int total_rows, cudaStream_t stream, const SegDst* dst,
                          uint64_t dst_offset, uint64_t gate_offset, const float* gates);

}  // namespace trevik::kernels
