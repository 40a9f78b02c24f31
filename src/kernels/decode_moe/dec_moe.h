// The decode-window MoE hand-off: where each routed (token, expert) entry of a window's layer is
// computed (this card's VRAM, a staged VRAM slot, a peer card or the host CPU pool), the plan the
// expert kernels read, its published copy for the host and the peer cards, the residency table
// writes of a peer card, and the device-side waits for the shares computed elsewhere.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <string>

#include "kernels/decode_moe/dec_moe_report.h"
#include "trevik/kernels/block_dots.h"

namespace trevik::kernels {

inline constexpr int kDmMaxEntries = 128;
inline constexpr int kDmStageSlots = 16;

// Kinds of an entry.
inline constexpr int32_t kDmCpu = -1;     // the host CPU pool (also bad ids and repeated picks)
inline constexpr int32_t kDmVram = 0;     // resident in this card's VRAM
inline constexpr int32_t kDmStaged = 1;   // staged into VRAM for this layer
inline constexpr int32_t kDmPeer = 2;     // resident on the first peer card
inline constexpr int32_t kDmFurther = 3;  // 3 + j: resident on further peer card j

struct DmStagedPart {
  int32_t n_groups;
  int32_t n_entries;
  int32_t gstart[kDmMaxEntries + 1];
  int32_t ent[kDmMaxEntries];
  int32_t tok[kDmMaxEntries];
  uint64_t blob[kDmMaxEntries];
};

// The layer's plan in device memory; every layer of a window rebuilds it in turn.
struct DmPlan {
  int32_t n_groups;   // distinct VRAM-resident experts
  int32_t n_entries;  // kind-0 entries in the groups
  int32_t n_peer;     // entries of every peer card
  int32_t n_cpu;      // kind -1 entries
  int32_t gstart[kDmMaxEntries + 1];
  int32_t ent[kDmMaxEntries];  // entry index at each group position
  int32_t tok[kDmMaxEntries];  // token row at each group position
  int32_t kind[kDmMaxEntries];  // by entry index
  uint64_t blob[kDmMaxEntries];  // device address of group g's blob
  DmStagedPart staged;
};

// The published plan of one layer (host-mapped; copied whole in 16-byte pieces by the peer).
struct DmHostPlan {
  int32_t tokens;
  int32_t layer;
  int32_t n_gpu;
  int32_t n_peer;
  int32_t n_cpu;
  int32_t unused[3];
  int32_t ids[kDmMaxEntries];
  int32_t kind[kDmMaxEntries];
};
static_assert(sizeof(DmHostPlan) % 16 == 0, "the published plan moves in 16-byte pieces");

struct DmRouteArgs {
  const int32_t* ids;
  const float* x;
  int32_t tokens;
  int32_t picks;
  int32_t n_embd;
  int32_t n_expert;
  int32_t layer;
  const int32_t* res;
  const int32_t* peer_res;
  uint64_t arena;
  const uint64_t* slot_offsets;
  int64_t slot_bytes;
  DmPlan* plan;
  block_q8_1* q8;
  DmHostPlan* host_plan;
  float* cpu_rows;
  block_q8_1* q8_mirror;
  uint8_t publish_rows;
  uint32_t* seq_word;
  uint32_t* doorbell;
  uint32_t seq;
  uint32_t* grid_counter;
  int32_t mode;  // 0 full, 1 plan only, 2 publish only
  block_q8_1* q8_publish;
  const __nv_bfloat16* gate_inp;
  float* gate_part;
  uint64_t* stamp;
  int32_t peer_cap;
  uint8_t plan_kinds;
  int32_t n_further;
  const int32_t* further_res[2];
  DmHostPlan* further_plan[2];
  uint32_t* further_doorbell[2];
  uint32_t* ready;
  int32_t ready_count;
  const uint64_t* stage_src;
  const int32_t* stage_budget;
};

// Doorbell bits beside the sequence number (bits 0-15) and the token count (bits 16-23).
inline constexpr uint32_t kDmBellHasEntries = 1u << 28;
inline constexpr uint32_t kDmBellRows = 1u << 29;
inline constexpr uint32_t kDmBellMixRows = 1u << 30;

// Routes, plans, quantizes and publishes one layer. Bad arguments and launch errors end the
// process with one "trevik" error line.
void dec_moe_route(const DmRouteArgs& args, cudaStream_t stream);
// Copies the blobs of the experts chosen for staging into the slots at `stage` and appends them
// to the plan's staged part. Same failure handling.
void dec_moe_stage(const DmRouteArgs& args, uint8_t* stage, int64_t stride, int64_t blob, int blocks,
                   cudaStream_t stream);
// Device scratch the card's expert kernels need for the 128 entries of a plan.
int64_t dm_entry_scratch_bytes(int width);

__global__ void dm_route_kernel(DmRouteArgs a);
__global__ void dm_stage_kernel(DmRouteArgs a, uint8_t* stage, int64_t stride, int64_t blob);

// ---- Residency table writes ----
inline constexpr int kDmPutMax = 320;

struct DmTablePut {
  uint64_t* table;
  int32_t count;
  uint32_t index[kDmPutMax];
  uint64_t value[kDmPutMax];
};

// One batch of (index, value) writes; true at once for a count of 0 or less.
bool dec_moe_table_put(const DmTablePut& put, cudaStream_t stream);
// Clears n words (1..256); n below 1 is done, above 256 is refused without a message.
bool dec_moe_zero_words(uint32_t* words, int n, cudaStream_t stream);
// Loads both kernels' code with empty launches.
bool dec_moe_table_load(cudaStream_t stream);

__global__ void dm_table_put_kernel(DmTablePut put);
__global__ void dm_zero_words_kernel(uint32_t* words, int n);

// ---- Device waits and the mixer hand-off ----
void dec_moe_wait(const DmPlan* plan, const uint32_t* peer_done, const uint32_t* cpu_done, uint32_t target,
                  cudaStream_t stream, DmWaitStats* stats, int layer, bool dependents, bool skip_peer);
void dec_moe_mix_publish(const block_q8_1* q8_src, const float* rows_src, int tokens, int width,
                         block_q8_1* q8_dst, float* rows_dst, uint32_t* doorbell, uint32_t seq, bool with_rows,
                         cudaStream_t stream);
void dec_moe_mix_wait(const uint32_t* done, uint32_t target, cudaStream_t stream);
void dec_moe_mix_combine(const uint32_t* done, uint32_t target, const float* src, float* dst, int n,
                         cudaStream_t stream);

__global__ void dm_wait_kernel(const DmPlan* plan, const uint32_t* peer_done, const uint32_t* cpu_done,
                               uint32_t target, DmWaitStats* stats, int layer, int flags);
__global__ void dm_mix_publish_kernel(const uint4* q8_src, const uint4* rows_src, uint4* q8_dst, uint4* rows_dst,
                                      int q8_pieces, int row_pieces, uint32_t* doorbell, uint32_t value);
__global__ void dm_mix_wait_kernel(const uint32_t* done, uint32_t target);
__global__ void dm_mix_combine_kernel(const uint32_t* done, uint32_t target, const float* src, float* dst, int n);

}  // namespace trevik::kernels
