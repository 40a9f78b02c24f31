// The engine's draft log as the bench reads it: one block of decode windows
// per request, reduced to window statistics.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace trevik::tools::bench {

// T (rows of the window), A (accepted drafts), F (marker) and three times in
// milliseconds, of which d2 is the verify time.
struct DraftWindow {
  double t = 0, a = 0, f = 0, d1 = 0, d2 = 0, d3 = 0;
};
using DraftBlock = std::vector<DraftWindow>;

constexpr int kWindowBuckets = 17;

struct WindowStats {
  bool has_windows = false;
  int64_t windows = 0;
  double mean_t = 0;
  double tokens_per_window = 0;
  std::array<double, kWindowBuckets> median_verify_ms{};
  std::array<double, kWindowBuckets> share{};
  double mix_verify_ms = 0;
};

// The request blocks of the log in file order; none when it cannot be opened.
std::vector<DraftBlock> read_draft_log(const std::string& path);

WindowStats window_stats(const DraftBlock& block);

// Hands the blocks to the run's request records (sent order; `prefill` marks
// the prefill records): one block per record, or one per decode record. False
// with the warning logged when the count fits neither; `stats` then stays empty.
bool match_draft_blocks(const std::vector<DraftBlock>& blocks, const std::vector<bool>& prefill,
                        std::vector<WindowStats>& stats);

}  // namespace trevik::tools::bench
