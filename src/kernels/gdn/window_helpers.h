// Small kernels a recorded verify window runs between its layer kernels: copies by device-side
// indices, values the host left in mapped memory, waits for host flags, the expert plan of an
// all-resident layer, the MTP drafter's in-graph decision, and per-slot histories. Each
// launcher enqueues one kernel on the caller's stream and returns; a failed launch is logged as
// "name: error" under "trevik" and ends the process with exit code 1, as do the argument
// refusals listed with the launchers.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/dec_gdn.h"

namespace trevik::kernels {

// Graph conditional handles set by the MTP decision kernels (entries past the count are 0).
struct CondHandles {
  cudaGraphConditionalHandle h[16];
};
using StepEndCond = CondHandles;

struct MtpStageEntry {
  uint32_t* dst;
  const volatile uint32_t* src;
  int32_t count;  // 32-bit words
};

struct MtpStageArgs {
  MtpStageEntry entries[6];
  int32_t entry_count;
  float4* bulk_dst;
  const float4* bulk_src;
  int64_t bulk_count;  // float4 units
};

// out[t][i] = streams[t][i] + row[t][i mod width] over width x stream_count values per token.
void add_streams_broadcast(const float* streams, const float* row, float* out, int64_t width,
                           int stream_count, int tokens, cudaStream_t stream);
// out[t][i] = row[t][i mod width].
void broadcast_streams(const float* row, float* out, int64_t width, int stream_count, int tokens,
                       cudaStream_t stream);
// Copies n words from mapped memory unless *flag equals value.
void copy_i32_from_mapped_unless(int32_t* dst, const int32_t* src, int n, const uint32_t* flag,
                                 uint32_t value, cudaStream_t stream);
// Zeros dst when *flag equals value, else copies from mapped memory; moves n / 4 float4 values.
void copy_or_zero_from_mapped(float* dst, const float* src, int64_t n, const uint32_t* flag, uint32_t value,
                              cudaStream_t stream);
// dst[j] = src[*index x row_stride + j] for j < n; a negative index leaves dst alone.
void copy_indexed(float* dst, const float* src, int64_t row_stride, const int32_t* index, int64_t n,
                  cudaStream_t stream);
// Embeds tokens from a table of `bits`-bit codes (least significant first) with group scales
// and optional minimums: (code + offset) x scale (+ minimum).
void embedding_gather_dev(const uint8_t* codes, const float* scales, const float* minimums,
                          const int32_t* ids, int tokens, int64_t width, int bits, int offset, int group,
                          uint64_t code_row_bytes, uint64_t scale_row_length, float* out,
                          cudaStream_t stream);
// Copies *count blobs of blob_bytes (a multiple of 16) from the listed addresses.
void fetch_blobs(const uint64_t* pointers, const int32_t* count, void* dst, int64_t blob_bytes,
                 int host_count, cudaStream_t stream);
// dst row r = src row ids[r] (rows of row_bytes).
void gather_rows(const void* src, int64_t row_bytes, const int32_t* ids, int64_t rows, void* dst,
                 cudaStream_t stream);
// stamps[slot] = the device's global timer.
void gpu_stamp(uint64_t* stamps, int slot, cudaStream_t stream);
// ids[i] = table[ids[i]].
void map_ids(int32_t* ids, const int32_t* table, int n, cudaStream_t stream);
// Sets handle 0 to whether the MTP drafter drafts again after the draft probabilities[*index].
void mtp_draft_cond(const CondHandles& handles, int count, const float* probabilities, const int32_t* index,
                    const int32_t* parameters, cudaStream_t stream, const float* confidence_history,
                    int depth);
// Copies the entries' words from mapped memory and n floats (a multiple of 4) in bulk.
void mtp_stage(const MtpStageEntry* entries, int entry_count, float* dst, const float* src, int64_t n,
               cudaStream_t stream);
// Takes candidate *choice as the drafted token, records it and its confidence, and decides.
void mtp_step_end(const int32_t* candidates, const int32_t* choice, int32_t* token_out,
                  int32_t* token_history, int depth, const float* probabilities, float* confidence_out,
                  const StepEndCond& handles, int count, const int32_t* parameters,
                  const float* confidence_history, cudaStream_t stream);
// Row *index of each buffer over its row 0 (nothing for an index below 1).
void mtp_take_row(float* b0, int64_t w0, float* b1, int64_t w1, float* b2, int64_t w2, const int32_t* index,
                  cudaStream_t stream);
// Every window row receives the history row of its sequence's slot.
void ple_hist_gather(float* rows, float* const* slot_rows, const SegRow* table, int64_t width, int entries,
                     cudaStream_t stream);
// Every segment's last accepted row becomes its slot's history row.
void ple_hist_scatter(float* const* slot_rows, const float* rows, const SegRow* table, int64_t width,
                      int entries, cudaStream_t stream);
// pointers[i] = base + i x stride for i < *count.
void rebase_ptrs(uint64_t* pointers, const int32_t* count, uint64_t base, int64_t stride,
                 cudaStream_t stream);
// The expert plan of n (token, expert) pairs whose experts are all resident in VRAM slots.
// A plan that cannot be built (an expert not resident or out of range, n above 2048 or the
// capacity, more than 1024 experts) is marked bad: done word 0, or without one the first three
// plan words 0 and the host flag 1.
void resident_plan(const int32_t* ids, int n, int top_k, const int32_t* slot_of_expert, int experts,
                   const uint8_t* cache_base, const uint64_t* slot_offsets, int64_t slot_stride,
                   int32_t* plan, int64_t capacity, uint32_t* done, uint32_t sequence, cudaStream_t stream,
                   volatile uint32_t* host_flag);
// Plan layout, in 32-bit words from the plan's start for a capacity C.
__host__ __device__ inline int64_t resident_plan_group_start(int64_t) {
  return 4;
}
__host__ __device__ inline int64_t resident_plan_pair_of_position(int64_t c) {
  return 4 + c + 1;
}
__host__ __device__ inline int64_t resident_plan_row_of_position(int64_t c) {
  return 4 + 2 * c + 1;
}
__host__ __device__ inline int64_t resident_plan_group_weights(int64_t c) {
  return (4 + 3 * c + 1 + 1) / 2 * 2;
}
__host__ __device__ inline int64_t resident_plan_pairs_again(int64_t c) {
  return resident_plan_group_weights(c) + 4 * c;
}
__host__ __device__ inline int64_t resident_plan_words(int64_t c) {
  return resident_plan_pairs_again(c) + 1;
}
// out[r] = softmax probability of token ids[r] in logits row r.
void row_top_prob(const float* logits, int rows, int vocabulary, const int32_t* ids, float* out,
                  cudaStream_t stream);
// Holds the stream until *flag >= target, unless *other equals target.
void wait_flag_ge_or(const uint32_t* flag, uint32_t target, const uint32_t* other, cudaStream_t stream);
// The positions of each slot's last `window` tokens (record word 1 the slot's position; word 3
// receives the count).
void window_ids(int32_t* slot_records, int slots, int window, int32_t* out, int64_t out_stride,
                cudaStream_t stream);

}  // namespace trevik::kernels
