// The inkling2 expert stage around the decode window: the routing plan, expert read-ahead,
// cache warming and heat counts, and the doorbells through which CPU workers compute the
// experts that are not on the card.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

namespace trevik::models::inkling2 {

inline constexpr int kExperts = 128;
inline constexpr int kMaxPairs = 2560;
inline constexpr uint32_t kKeepAlive = 0x9E3779B9u;

// Chooses k experts per row from 128 router logits and plans the on-card ones by expert.
void router_select_plan(const float* logits, const float* bias, int rows, int k, int experts, float scale,
                        int32_t* ids_out, float* weights_out, const uint64_t* slot_words,
                        uint64_t* group_words, int32_t* group_offsets, int32_t* group_count,
                        int32_t* pair_index, int32_t* pair_row, cudaStream_t stream, uint32_t* heat = nullptr,
                        uint64_t* read_ahead = nullptr, int32_t* read_ahead_count = nullptr);

// L2 bulk prefetches of the listed experts' blobs (count read on the device).
void expert_read_ahead(const uint64_t* addresses, const int32_t* count, uint64_t bytes, cudaStream_t stream);
// Reads the blobs of up to 16 distinct on-card experts through L2.
void expert_prefetch(const int32_t* ids, int n, const uint64_t* slot_words, uint64_t bytes, uint32_t* sink,
                     cudaStream_t stream);
// Reads a contiguous range through L2.
void l2_fill(const void* range, uint64_t bytes, int blocks, uint32_t* sink, cudaStream_t stream);
// Adds rows x k routing choices of every visit to the per-layer heat counters.
void heat_fold(const int32_t* ids, const int32_t* visit_layers, int visits, int stride, int rows, int k,
               int experts, uint32_t* counters, cudaStream_t stream);

// The words the GPU and the CPU workers poll, in mapped host memory; GPU- and CPU-written words
// never share a 64-byte line.
struct CpuBell {
  uint32_t ring_doorbell;  // GPU: (rows << 16) | (layer << 8) | 1; cleared by the CPU
  uint32_t ring_seq;       // GPU: the pending choices publication
  uint32_t ring_rows_seq;  // GPU: the rows publication those choices belong to
  uint32_t pad0[13];
  uint32_t done_seq;  // CPU: the choices publication whose results are complete
  uint32_t stopped;   // host: the workers are gone
  uint32_t rows_ack;  // CPU: the rows publication taken
  uint32_t pad1[13];
  uint32_t rows_seq;       // GPU: the latest rows publication
  uint32_t rows_doorbell;  // GPU: (rows << 16) | (layer << 8) | 1 of that publication
  uint32_t pad2[30];
};
static_assert(offsetof(CpuBell, done_seq) == 64 && offsetof(CpuBell, stopped) == 68 &&
              offsetof(CpuBell, rows_ack) == 72 && offsetof(CpuBell, rows_seq) == 128 &&
              offsetof(CpuBell, rows_doorbell) == 132);

// The next sequence number: one more, skipping 0.
inline uint32_t next_seq(uint32_t s) {
  return s + 1 == 0 ? 1 : s + 1;
}

// Publishes a layer's input rows to the CPU workers (waits until they took the previous ones).
void moe_cpu_rows(const float* rows_src, int rows, int layer, float* mapped_rows, CpuBell* bell,
                  uint32_t* counters, cudaStream_t stream);
// Publishes the routing choices when some row has an expert off the card.
void moe_cpu_ring(const int32_t* ids, int rows, int k, const uint64_t* slot_words, int layer,
                  int32_t* mapped_ids, CpuBell* bell, uint32_t* counters, cudaStream_t stream);
// Waits for the CPU results and copies the off-card pairs into the expert-output rows.
void moe_cpu_merge(const int32_t* ids, int rows, int k, const uint64_t* slot_words, const float* mapped_out,
                   float* expert_rows, uint32_t* heat, cudaStream_t stream, CpuBell* bell,
                   const uint32_t* counters);
// out[r] = sum over the row's choices of weight x expert output (negative ids skipped).
void moe_combine(const float* expert_out, const float* weights, int rows, int k, float* out,
                 cudaStream_t stream, const int32_t* ids = nullptr);

}  // namespace trevik::models::inkling2
