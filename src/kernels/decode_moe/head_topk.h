// The best vocabulary candidates of a few hidden rows over the listed rows of an int8 LM head of
// width 2048, without full logits: per slice of head rows a list of 16 candidates, merged in at
// most two reduction levels, then one output row per hidden row: [0, 0, 64 x (id, logit)] by
// falling logit (ties to the lower id), -1 ids when fewer candidates exist.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels::head_topk {

inline constexpr int kWidth = 2048;
inline constexpr int kListWords = 16;  // candidates per list (128 bytes)
inline constexpr int kOut = 64;        // candidates per output row

// The first hidden row of the chunk, then the caller's group stride (list entries per group) and
// rows per group: hidden row h scans row_list[(h / rows_per_group) x group_stride + i].
struct Map {
  int32_t first;
  int32_t group_stride;
  int32_t rows_per_group;
};

int64_t head_topk_scratch_bytes(int64_t rows, int64_t hidden_rows);

// n_hidden <= 0 does nothing. head_q: n_vocab rows of 2048 int8 values; head_scales: one float per
// row. row_list null scans rows 0 .. n_rows - 1; its -1 entries are skipped. Nothing is checked.
void head_topk(const __nv_bfloat16* hidden, int32_t n_hidden, int32_t map_a, int32_t map_b, const int8_t* head_q,
               const float* head_scales, const int32_t* row_list, int64_t n_rows, float* out, int32_t out_stride,
               void* scratch, cudaStream_t stream);

template <int SLICE>
__global__ void topk_sliced_kernel(const __nv_bfloat16* hidden, Map map, const int8_t* head_q,
                                   const float* head_scales, const int32_t* row_list, int64_t n_rows,
                                   uint64_t* scratch, int32_t slices, int32_t rows_in_chunk);
__global__ void reduce_kernel(const uint64_t* in, uint64_t* out, int32_t lists_in, int32_t lists_out);
__global__ void final_merge_kernel(const uint64_t* lists, int32_t m_last, Map map, float* out, int32_t out_stride);

}  // namespace trevik::kernels::head_topk
