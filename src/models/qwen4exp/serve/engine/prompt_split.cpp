#include "models/qwen4exp/serve/engine/prompt_split.h"

#include <cstdio>

#include "core/expert_cache.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::serve {

namespace {

constexpr uint64_t kLayoutAlign = 256;
constexpr const char* kSplitTag = "trevik serve";

// `from` - `bytes` aligned down, when that stays at or above `floor`; else 0.
uint64_t carve_down(uint64_t from, uint64_t bytes, uint64_t floor) {
  if (from < floor || bytes > from - floor) return 0;
  const uint64_t at = (from - bytes) / kLayoutAlign * kLayoutAlign;
  return at >= floor ? at : 0;
}

}  // namespace

TierCardLayout tier_card_layout(uint64_t arena_base, uint64_t arena_bytes, uint64_t top_bytes, uint64_t state_bytes,
                                uint64_t buffer_bytes) {
  TierCardLayout out;
  if (arena_bytes == 0 || arena_base > UINT64_MAX - arena_bytes) return out;
  out.weights = carve_down(arena_base + arena_bytes, top_bytes, arena_base);
  if (out.weights == 0) return out;
  out.state = carve_down(out.weights, state_bytes, arena_base);
  if (out.state == 0) return out;
  out.buffers = carve_down(out.state, buffer_bytes, arena_base);
  out.room = out.buffers != 0 && out.buffers >= arena_base + arena_bytes / 10;
  return out;
}

TierCardLayout tier_card_layout(const core::ExpertCache& cache, uint64_t top_bytes, uint64_t state_bytes,
                                uint64_t buffer_bytes) {
  const int64_t bytes = cache.arena_bytes();
  if (cache.base == nullptr || bytes <= 0) return {};
  return tier_card_layout(reinterpret_cast<uint64_t>(cache.base), static_cast<uint64_t>(bytes), top_bytes,
                          state_bytes, buffer_bytes);
}

SplitPlan plan_prompt_split(const SplitSetting& s, int64_t start, int64_t end, const std::string& note,
                            std::string* said) {
  const long long tokens = static_cast<long long>(end - start);
  char line[512];
  const auto say = [&](const char* format, auto... args) {
    std::snprintf(line, sizeof line, format, args...);
    platform::log_info(kSplitTag, "%s", line);
    if (said != nullptr) *said = line;
  };
  const auto main_only = [&](const std::string& reason) {
    say("prompt split: %lld tokens read on CUDA0 (%s)", tokens, reason.c_str());
    return SplitPlan{};
  };
  if (!s.on || s.cards < 2 || end <= start) return {};
  if (!note.empty()) {
    if (s.configured_chunk < end - start) main_only(note);
    return {};
  }
  if (!s.rule) return {};
  const SplitPart part = s.rule(start, end);
  if (!part.reason.empty()) main_only(part.reason);
  if (part.chunk <= 0) return {};
  if (s.configured_chunk < part.chunk)
    return main_only("chunks of " + std::to_string(part.chunk) + " tokens, above the stages' " +
                     std::to_string(s.configured_chunk));
  std::vector<int32_t> starts = s.starts;
  if (starts.size() != static_cast<size_t>(s.cards - 1) || s.stage_devices.size() < starts.size())
    return main_only("the stage starts do not match the cards");
  if (s.cards == 2 && s.adaptive_start >= 0) {
    starts[0] = s.adaptive_start;
    if (starts[0] >= s.layer_count) return main_only("the stage card is slower than CUDA0");
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    const int32_t next = i + 1 < starts.size() ? starts[i + 1] : s.layer_count;
    if (starts[i] <= (i == 0 ? 0 : starts[i - 1]) || starts[i] >= next)
      return main_only("the stage starts do not match the cards");
  }
  for (int32_t i = 1; i < s.cards; ++i) {
    const size_t k = static_cast<size_t>(i - 1);
    const int32_t last = k + 1 < starts.size() ? starts[k + 1] : s.layer_count;
    if (!s.room || !s.room(i, end + 64, part.chunk, starts[k], last)) {
      say("prompt split: %lld tokens do not fit CUDA%d's slots; read on CUDA0", tokens,
          s.stage_devices[static_cast<size_t>(s.cards - 1 - i)]);
      return {};
    }
  }
  const std::string text = split_text(s.cards, starts, s.layer_count, s.stage_devices);
  say("prompt split: %lld tokens read across, %s", tokens, text.c_str());
  return SplitPlan{part.chunk, part.first, s.cards, std::move(starts)};
}

bool place_draft_rows(int64_t start, const std::vector<int64_t>& chunks, int64_t first_needed, int64_t chunk,
                      int64_t spare, std::vector<DraftRowPlace>& out, std::string& error) {
  out.clear();
  if (chunks.empty()) return true;
  spare = spare > 0 ? spare : 0;
  int64_t third_last = start;  // where the third-to-last chunk starts (the stages' first chunk without one)
  bool spill = chunks.size() >= 3;
  if (spill)
    for (size_t i = 0; i + 3 < chunks.size(); ++i) third_last += chunks[i];
  int64_t used[2] = {0, 0};
  int32_t current = 0;
  int64_t p = start;
  for (size_t i = 0; i + 1 < chunks.size(); p += chunks[i], ++i) {
    const int64_t n = chunks[i];
    const int64_t g = first_needed > p ? first_needed - p : 0;
    if (g >= n) continue;
    const int64_t rows = n - g;
    if (!spill || p >= third_last) {
      out.push_back({p + g, rows, -1, g});
      continue;
    }
    if (current == 0 && used[0] + rows > spare) current = 1;
    if (used[current] + rows > spare) {
      error = "prompt split: the draft layer's rows do not fit the hand-off buffers";
      out.clear();
      return false;
    }
    out.push_back({p + g, rows, current, chunk + used[current]});
    used[current] += rows;
  }
  return true;
}

}  // namespace trevik::models::qwen4exp::serve
