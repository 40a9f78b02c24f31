// Small records the expert tier reports through: the watch list of sampled (layer, expert)
// pairs whose lookups are counted, and the report lines of the lossy routing counters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevik::core {

struct WatchList {
  int32_t experts = 0;
  std::vector<int32_t> list;    // layer-major flat indices of the watched pairs
  std::vector<int16_t> index;   // flat index -> watch position, -1 when not watched
  std::vector<int32_t> counts;  // lookups per watched pair
};

// count = min(layers x experts, most) pairs at the flat indices
// floor((2i + 1) x layers x experts / (2 x count)).
void watch_list_build(WatchList& watch, int32_t layers, int32_t experts, int32_t most);

// The lines of a 64-byte lossy routing counter block (eight words: entries seen by
// route-tail-skip, of them held by no GPU, dropped; entries seen by route-prior, picked
// because of the bias, held by no GPU) for the options that are on.
std::vector<std::string> route_stats_lines(const uint64_t words[8], int32_t tail_skip, float prior);

}  // namespace trevik::core
