/*
 * Works out how a prompt range is cut into chunks for a read over several cards, and words the
 * refusals and the layer ranges. split_part settles one read: it obtains a chunk size, then holds
 * it against the tier card's rows, the minimum and the draft layer's window in that order, so the
 * first obstacle met is the reason reported. split_chunk_at_start instead tries chunk sizes
 * against a room callback. The two limits sit in process-wide atomics that neither function reads,
 * so callers pass the values in.
 */
#include "models/qwen4exp/split_rules.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "models/qwen4exp/generation_rules.h"

namespace trevik::models::qwen4exp {

namespace {
// Relaxed order is enough because each limit stands alone, though a reader may see a new minimum
// beside an old floor.
std::atomic<int64_t> g_minimum{kSplitChunkMinimum};
std::atomic<int64_t> g_floor{kSplitChunkFloor};
}  // namespace

int64_t split_chunk_minimum() { return g_minimum.load(std::memory_order_relaxed); }
int64_t split_chunk_floor() { return g_floor.load(std::memory_order_relaxed); }
void set_split_chunk_limits_for_test(int64_t minimum, int64_t floor) {
  // Zero or less puts the constant back, so a call with (0, 0) undoes an earlier override.
  g_minimum.store(minimum > 0 ? minimum : kSplitChunkMinimum, std::memory_order_relaxed);
  g_floor.store(floor > 0 ? floor : kSplitChunkFloor, std::memory_order_relaxed);
}

SplitPart split_part(int64_t a, int64_t r, int64_t c, const SplitRuleInputs& in) {
  const int64_t n = r - a;
  PromptChunk p = prompt_chunk_for(n, in.limit, in.exact_auto);
  if (n <= 0 || p.chunk <= 0 || std::max(p.chunk, p.first) >= n) return {};
  // A range that one uncapped chunk covers has already returned, so the cap shrinks the chunks of
  // a split but never causes one.
  if (in.chunk_cap > 0 && in.chunk_cap < p.chunk) p = prompt_chunk_for(n, in.chunk_cap, in.exact_auto);
  char text[256];
  const auto refuse = [&](const char* format, long long x, long long y) {
    std::snprintf(text, sizeof text, format, x, y);
    return SplitPart{0, 0, text};
  };
  if (in.tier_rows > 0 && in.tier_rows >= p.chunk)
    return refuse("chunks of %lld tokens: CUDA0 alone reads them with the tier card computing its experts' rows "
                  "(up to %lld tokens)",
                  static_cast<long long>(p.chunk), static_cast<long long>(in.tier_rows));
  if (p.chunk < in.minimum)
    return refuse("chunks of %lld tokens, below the %lld minimum", static_cast<long long>(p.chunk),
                  static_cast<long long>(in.minimum));
  const std::vector<int64_t> list = chunk_list(n, p.chunk, p.first);
  // The rows the draft layer needs back from the stages, and what the hand-off buffers hold of
  // them: the spare rows of both buffers and the incoming rows of the two chunks before the last.
  int64_t back = 0;
  if (in.draft_window > 0) {
    const int64_t from = std::max(a, c - in.draft_window);
    // Counts the window's rows that lie before the last chunk: with a = 0, r = c = 10000, a last
    // chunk of 1808 and a window of 4000, the window starts at 6000 and the chunk at 8192, so 2192
    // rows are needed back.
    back = std::max<int64_t>(r - list.back() - from, 0);
  }
  const int64_t h = in.handoff_rows > 0 ? in.handoff_rows : std::max(p.chunk, (in.handoff_window + 1) / 2);
  int64_t hold = 2 * std::max<int64_t>(h - p.chunk, 0);
  const size_t before = list.size() - 1;
  for (size_t i = before >= 2 ? before - 2 : 0; i < before; ++i) hold += list[i];
  if (hold < back) {
    if (in.draft_window == kEveryCellWindow) return {0, 0, "the draft layer attends to every cell"};
    std::snprintf(text, sizeof text,
                  "chunks of %lld tokens: the draft layer's window needs %lld rows back, the hand-off buffers hold %lld",
                  static_cast<long long>(p.chunk), static_cast<long long>(back), static_cast<long long>(hold));
    return {0, 0, text};
  }
  return {p.chunk, p.first, ""};
}

int64_t split_chunk_at_start(int64_t limit, int64_t planned, const std::function<bool(int64_t chunk)>& room,
                             bool& smaller, int64_t floor) {
  smaller = false;
  int64_t chunk = planned;
  if (limit > 4095 && room) {
    for (const int64_t c : {limit, int64_t{24576}, int64_t{16384}, int64_t{12288}, int64_t{8192}, int64_t{6144},
                            int64_t{4096}}) {
      // With limit and plan at 16384 and room for 8192 at most, 16384 and 12288 are turned down
      // and 8192 is taken with `smaller` set.
      if (c > planned || !room(c)) continue;
      smaller = c < planned;
      chunk = c;
      break;
    }
  }
  return chunk < floor ? 0 : chunk;
}

std::string split_text(int32_t count, const std::vector<int32_t>& firsts, int32_t layer_count,
                       const std::vector<int32_t>& stage_devices) {
  if (count < 2 || firsts.size() < static_cast<size_t>(count - 1) ||
      stage_devices.size() < static_cast<size_t>(count - 1))
    return {};
  std::string out = "layers ";
  // Part 0 is left out. For count 3, firsts {20, 40}, 60 layers and stage_devices {2, 1} this
  // gives "layers 20-39 on CUDA1, 40-59 on CUDA2".
  for (int32_t i = 1; i < count; ++i) {
    const int32_t end = i < count - 1 ? firsts[static_cast<size_t>(i)] : layer_count;
    char part[96];
    std::snprintf(part, sizeof part, "%s%d-%d on CUDA%d", i > 1 ? ", " : "", firsts[static_cast<size_t>(i - 1)],
                  end - 1, stage_devices[static_cast<size_t>(count - 1 - i)]);
    out += part;
  }
  return out;
}

}  // namespace trevik::models::qwen4exp
