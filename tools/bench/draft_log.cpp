/*
 * Parses the engine's draft log into blocks of windows and condenses a block into averages,
 * medians and shares. Reading and matching are separate steps: the caller reads the blocks, then
 * passes them with the prefill marks of its requests, and the matching step computes the
 * statistics so that their index equals the request's index.
 */
#include "tools/bench/draft_log.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "platform/log.h"

namespace trevik::tools::bench {

std::vector<DraftBlock> read_draft_log(const std::string& path) {
  std::vector<DraftBlock> blocks;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.size() < 2) continue;
    if (line.compare(0, 2, "R ") == 0) {
      blocks.emplace_back();
    } else if (line.compare(0, 2, "W ") == 0 && !blocks.empty()) {
      int t, a, f;
      double d1, d2, d3;
      // A line without six readable numbers is dropped, and so is a window line before the first
      // "R " line.
      if (std::sscanf(line.c_str(), "W %d %d %d %lf %lf %lf", &t, &a, &f, &d1, &d2, &d3) == 6) {
        blocks.back().push_back(DraftWindow{double(t), double(a), double(f), d1, d2, d3});
      }
    }
  }
  return blocks;
}

WindowStats window_stats(const DraftBlock& block) {
  WindowStats stats;
  if (block.empty()) return stats;
  const double n = static_cast<double>(block.size());
  std::array<std::vector<double>, kWindowBuckets> buckets;
  double sum_t = 0, sum_gain = 0;
  for (const DraftWindow& w : block) {
    sum_t += w.t;
    // A window yields its accepted drafts plus one token: windows with 3, 0 and 2 accepted give 8
    // / 3 = 2.67 tokens per window.
    sum_gain += w.a + 1;
    // Windows with another marker count in the means above but not in the verify times. A row
    // count past 16 goes to the last bucket.
    if (w.f == 0) {
      const int b = std::clamp(static_cast<int>(w.t), 0, kWindowBuckets - 1);
      buckets[b].push_back(w.d2);
    }
  }
  stats.windows = static_cast<int64_t>(block.size());
  stats.mean_t = sum_t / n;
  stats.tokens_per_window = sum_gain / n;
  size_t total = 0;
  for (const auto& bucket : buckets) total += bucket.size();
  for (int b = 0; b < kWindowBuckets; ++b) {
    auto& values = buckets[b];
    if (values.empty()) continue;
    std::sort(values.begin(), values.end());
    // For an even count this is the upper of the two middle values.
    stats.median_verify_ms[b] = values[values.size() / 2];
    stats.share[b] = static_cast<double>(values.size()) / static_cast<double>(std::max<size_t>(total, 1));
    // Medians weighted by share: three windows at 10 ms in one bucket and one at 18 ms in another
    // give 0.75 * 10 + 0.25 * 18 = 12 ms.
    stats.mix_verify_ms += stats.median_verify_ms[b] * stats.share[b];
  }
  stats.has_windows = true;
  return stats;
}

bool match_draft_blocks(const std::vector<DraftBlock>& blocks, const std::vector<bool>& prefill,
                        std::vector<WindowStats>& stats) {
  stats.clear();
  const size_t n_req = prefill.size();
  const size_t n_dec = static_cast<size_t>(std::count(prefill.begin(), prefill.end(), false));
  if (blocks.size() == n_req) {
    for (const DraftBlock& block : blocks) stats.push_back(window_stats(block));
    return true;
  }
  // Prefill records get empty statistics to keep the indexes aligned. `next` stays in range
  // because the block count equals the number of decode records.
  if (blocks.size() == n_dec) {
    size_t next = 0;
    for (bool is_prefill : prefill) {
      stats.push_back(is_prefill ? WindowStats{} : window_stats(blocks[next++]));
    }
    return true;
  }
  platform::log_warning("trevik-bench",
                        "the draft log has %zu request blocks for %d requests: window statistics skipped",
                        blocks.size(), static_cast<int>(n_req));
  return false;
}

}  // namespace trevik::tools::bench
