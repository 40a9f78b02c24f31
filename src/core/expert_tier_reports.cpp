/*
 * Spreads a limited number of watched pairs evenly over all layers and experts, and turns raw
 * routing counters into readable lines. The two functions share no state; callers own the watch
 * list and the counter block.
 */
#include "core/expert_tier_reports.h"

#include <algorithm>

#include "platform/log.h"

namespace trevik::core {

// Rebuilds the list from scratch and zeroes the counts. Negative sizes count as 0, and with no
// pairs the loop never reaches the division.
void watch_list_build(WatchList& watch, int32_t layers, int32_t experts, int32_t most) {
  const int64_t pairs = static_cast<int64_t>(std::max(layers, 0)) * std::max(experts, 0);
  const int64_t count = std::min<int64_t>(pairs, std::max(most, 0));
  watch.experts = experts;
  watch.list.resize(static_cast<size_t>(count));
  watch.index.assign(static_cast<size_t>(pairs), -1);
  watch.counts.assign(static_cast<size_t>(count), 0);
  for (int64_t i = 0; i < count; ++i) {
    // Takes the middle of equal sections: 10 pairs and 3 watches give 10/6, 30/6 and 50/6, so 1, 5
    // and 8. As count never exceeds pairs, no index repeats.
    const int64_t flat = (2 * i + 1) * pairs / (2 * count);
    watch.list[static_cast<size_t>(i)] = static_cast<int32_t>(flat);
    watch.index[static_cast<size_t>(flat)] = static_cast<int16_t>(i);
  }
}

// An option yields a line only if it is on and has seen at least one entry.
std::vector<std::string> route_stats_lines(const uint64_t words[8], int32_t tail_skip, float prior) {
  std::vector<std::string> lines;
  auto percent = [](uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  };
  if (tail_skip > 0 && words[0] != 0) {
    std::string line = platform::format_string(
        "route-tail-skip %d: %llu of %llu routed entries no GPU held dropped (%.1f%%); %.1f%% of all %llu "
        "entries",
        tail_skip, static_cast<unsigned long long>(words[2]), static_cast<unsigned long long>(words[1]),
        percent(words[2], words[1]), percent(words[2], words[0]), static_cast<unsigned long long>(words[0]));
    if (line.size() > 239) line.resize(239);
    lines.push_back(line);
  }
  if (prior > 0 && words[3] != 0) {
    std::string line = platform::format_string(
        "route-prior %g: %.1f%% of %llu routed entries picked because of the bias; %.1f%% of entries held by "
        "no GPU",
        static_cast<double>(prior), percent(words[4], words[3]), static_cast<unsigned long long>(words[3]),
        percent(words[5], words[3]));
    if (line.size() > 239) line.resize(239);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace trevik::core
