// The records that carry one MoE layer's experts from the expert tier's
// lookup to the GPU, the second card and the CPU expert pool: the layer's
// expert plan for one step, the routing record of one plan entry, and one
// job of the CPU expert pool.
#pragma once

#include <cstdint>

namespace trevik::kernels::cpu {

// The expert plan of one MoE layer for one step. The caller keeps it (on its
// stack), clears it before each lookup, and the lookup and the miss planner
// fill it. Entry i describes the i-th routed pick.
struct StepPlan {
  static constexpr int max_entries = 512;

  std::int32_t count = 0;  // entries in use, at most max_entries
  // The blob in a VRAM slot or a staging slot for this step; null when the
  // expert is not on the main card.
  void* vram_ptr[max_entries];
  // The blob on the second card: its own slot, or (with `bus` set) the
  // scratch slot it was fetched into; null when not there.
  void* peer_ptr[max_entries];
  // Host address of the expert's bytes (RAM place or the mapped experts
  // file); 0 when the expert is on a card.
  std::uint64_t host_ptr[max_entries];
  std::int32_t ids[max_entries];      // expert id within the layer; -1 for a skipped pick
  std::uint8_t hot[max_entries];      // 1: the miss counts as hot
  std::uint8_t bus[max_entries];      // 1: the planner brought this miss onto a card
  std::uint8_t read[max_entries];     // 1: read from the pack into RAM during this step
  std::uint8_t skipped[max_entries];  // 1: routing dropped the pick; nothing to compute
};

// The tokens of one plan entry for a step of several tokens: how many use
// the entry, which tokens, and which output row each writes.
struct RoutingRecord {
  static constexpr int max_tokens = 8;
  std::int32_t count;
  std::int32_t token[max_tokens];
  std::int32_t output_row[max_tokens];
};
static_assert(sizeof(RoutingRecord) == 68);

// One job of the CPU expert pool: one expert for up to 8 rows.
struct CpuJob {
  static constexpr int max_rows = 8;
  const void* blob = nullptr;  // the expert's bytes in host memory
  std::int32_t rows = 0;       // 1 to max_rows
  // Optional per-row inputs for row kernels that take them: with every row's
  // pointer set on a Q2_0 layer, row r's activation as int8 blocks
  // (Int8ActivationBlocks) for the Q2_0 multi-row kernels.
  const void* aux[max_rows] = {};
  float* out[max_rows] = {};      // output rows, hidden width floats each
  const void* in[max_rows] = {};  // input rows in the layer's gate/up activation format
};

}  // namespace trevik::kernels::cpu
