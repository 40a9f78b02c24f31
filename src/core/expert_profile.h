// Expert profiles: a ranking of a model's routed experts, best first, kept in a small
// little-endian file so that a start can place its hottest experts before any request
// has been routed.
//
// Layout: five u32 (version 1, layers, experts, slots, pairs P), P pairs of (u16 layer,
// u16 expert), then the rank table of layers x experts u32 positions (0xFFFFFFFF: not
// ranked). Readers use only the ranked list.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trevik::core {

using ExpertPair = std::pair<int32_t, int32_t>;  // (layer, expert)

// Reads the ranked pairs of the profile at `path` for a model of n_layers x n_experts.
// On failure `slots` is unchanged and `pairs` is to be discarded.
bool read_expert_profile(const std::string& path, int64_t n_layers, int64_t n_experts,
                         std::vector<ExpertPair>& pairs, uint64_t& slots, std::string& error);

// Writes `ranked` as the profile at `path`. The destination changes only by the final
// rename of a temporary file private to this writer; a failed write leaves it untouched.
bool write_expert_profile(const std::string& path, int64_t n_layers, int64_t n_experts,
                          const std::vector<ExpertPair>& ranked, std::string& error);

// Ranks every pair of the geometry: flagged first, then higher score, then earlier in
// `order`, then flat index (layer x n_experts + expert). `flags` and `scores` are indexed
// by flat index; entries past their end count as unflagged and 0.
std::vector<ExpertPair> rank_expert_pairs(int64_t n_layers, int64_t n_experts,
                                          const std::vector<uint8_t>& flags,
                                          const std::vector<double>& scores,
                                          const std::vector<ExpertPair>& order);

}  // namespace trevik::core
