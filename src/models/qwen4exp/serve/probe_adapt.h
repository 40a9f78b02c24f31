// The pieces of "PROBE adapt" and "PROBE set" that need no engine: the request's settings, the
// copies that bring a wanted expert placement back into a card's slots, and whether a slot's
// bytes hold an expert of a layer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/expert_profile.h"

namespace trevik::models::qwen4exp::serve {

// The settings of one "PROBE adapt" line; the caller fills the run's values first.
struct ProbeAdaptSettings {
  int32_t every = 0;
  int32_t swaps = 0;
  float decay = 0.0f;
  std::string profile;
};

// Reads the blank-separated key=value settings after "PROBE adapt" (every, swaps, decay,
// profile; later ones override earlier ones) and checks the ranges. False with the refusal.
bool read_probe_adapt(const std::string& line, ProbeAdaptSettings& settings, std::string& error);

// Reads "PROBE set <settings>": only share=<0..1> is taken; `set_share` is called for each
// accepted one in order. "" when all were taken, else "PROBE: bad setting <setting>" (the
// settings before it were applied).
std::string read_probe_set(const std::string& line, const std::function<void(double share)>& set_share);

// The copies that bring the wanted (slot, expert) pairs into a card: `table` gives each
// expert's slot (-1: none), `occupants` each slot's expert (-1: none). An expert already in the
// card (in any slot) gets no copy; one whose own slot holds no wanted expert goes there; the
// others take the first free slot that fits them, or are left out. Each copy is one word: the
// slot in the low 32 bits, the expert in the high 32 bits.
void restore_assignments(const std::vector<std::pair<int32_t, int32_t>>& wanted, const std::vector<int32_t>& table,
                         const std::vector<int32_t>& occupants, std::vector<uint64_t>& out,
                         const std::function<bool(int32_t slot, int32_t expert)>& fits);

// Whether a slot of a cache with per-slot byte offsets (empty: uniform slots) holds `bytes`.
bool slot_fits(const std::vector<uint64_t>& offsets, int64_t slot, uint64_t bytes);

// The head of a ranked profile that the peer's share re-orders: its first 8700 pairs at most.
inline constexpr int64_t kRatioHead = 8700;
// Moves every pair i of the first min(count, 8700) for which trunc((i + 1) x ratio) exceeds
// trunc(i x ratio) behind the head and the pairs after it, keeping both lists in order. Answers
// the number moved; `head` the examined head, `rank` where the moved pairs start.
int64_t split_by_ratio(std::vector<core::ExpertPair>& pairs, double ratio, int64_t& head, int64_t& rank);

}  // namespace trevik::models::qwen4exp::serve
