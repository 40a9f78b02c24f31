// Where the routed experts of one MoE layer of a prompt chunk run: the main card, the peer share
// or the CPU pool, and the sorted positions that lay the chunk's routed pairs out expert by expert.
//
// Sizes: T token rows, k picks per token, P = T x k pairs (pair p = t x k + j), E experts. The
// sorted positions hold the GPU experts' rows first, then the peer experts', then the CPU
// experts', each group in ascending expert id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trevik::models::qwen4exp {

// What the split needs to know about the layer's experts and the chunk.
struct ExpertSplitInputs {
  int32_t experts = 0;  // E
  int32_t top_k = 0;    // k
  const int32_t* ids = nullptr;
  int64_t pairs = 0;  // P
  // The main card's VRAM cache holds the expert.
  std::function<bool(int32_t)> resident;
  // The peer tier holds the expert (the CPU share passes it over).
  std::function<bool(int32_t)> in_peer_tier;
  // The tier of the chunk's peer share holds the expert (the peer pick's candidates); when
  // unset, the peer tier above.
  std::function<bool(int32_t)> share_tier;
  // The expert's blob is not resident in RAM and would have to be read from the pack file.
  std::function<bool(int32_t)> needs_file_read;
  // The peer pick runs (the chunk has a peer share slot and the layer is MMQ-served), with this
  // many rows of room (the slot's tokens x k).
  bool peer_pick = false;
  int64_t peer_capacity = 0;
  // The CPU pool may take a share, of this fraction (0 to 1) of the non-resident experts.
  bool cpu_allowed = false;
  double cpu_share = 0.6;
};

struct ExpertSplit {
  std::vector<int32_t> counts;         // rows per expert (E)
  std::vector<uint8_t> peer_flags;     // E bytes, empty when no peer pick ran
  std::vector<uint8_t> cpu_flags;      // E bytes, empty when the CPU takes nothing
  std::vector<int32_t> offsets;        // sorted offset per expert, then P (E + 1)
  std::vector<int32_t> pair_position;  // sorted position of each pair (P)
  std::vector<int32_t> position_row;   // token row of each sorted position (P)
  std::vector<int32_t> gpu_experts;    // ascending ids with rows on the main card
  std::vector<int32_t> peer_experts;   // ascending ids given to the peer share
  int64_t gpu_rows = 0;
  int64_t cpu_rows = 0;
  int32_t cpu_experts = 0;
  int32_t non_resident = 0;  // experts with rows neither resident, on the peer nor in its tier
};

// Counts the routed rows, picks the peer and CPU experts and lays out the positions. A routed id
// outside [0, E) fails with "prefill: routed id out of range" before any pick.
bool route_experts(const ExpertSplitInputs& in, ExpertSplit& out, std::string& error);

// The CPU pool's share: the non-resident experts (not resident, not peer-flagged, not in the peer
// tier) with at most 8 rows and no read from the pack, fewest rows first, ties by ascending id,
// llround(non-resident experts x share) of them at most. Sets cpu_flags, cpu_rows, cpu_experts and
// non_resident, and takes the CPU rows off gpu_rows.
void pick_cpu_share(const ExpertSplitInputs& in, ExpertSplit& split);

// The GPU offset table: each GPU expert's sorted offset in list order, the GPU rows, then per
// batch of 16 GPU experts 17 offsets relative to the batch's first expert, clamped at the list's
// end (the 17th is the batch's row total).
std::vector<int32_t> gpu_offset_table(const ExpertSplit& split);

// The experts worth copying ahead for a layer from the row counts its look-ahead routing gave
// (E entries): those with more than 8 rows that `skip` does not pass over (held elsewhere, or
// not to be had), most rows first, ties by ascending id.
std::vector<int32_t> prefetch_candidates(const int32_t* counts, int32_t experts,
                                         const std::function<bool(int32_t)>& skip);

}  // namespace trevik::models::qwen4exp
