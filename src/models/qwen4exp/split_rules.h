// The rules of a prompt read split over cards that the staged start and the serve engine share:
// whether one read of a prompt range is split and in which chunks, and the text that names the
// cards' layer ranges.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trevik::models::qwen4exp {

// The smallest chunk a split read runs in.
inline constexpr int64_t kSplitChunkMinimum = 4096;
// The draft window that attends to every cell.
inline constexpr int64_t kEveryCellWindow = (int64_t{1} << 61) - 1;

// One read's split: chunks of `chunk` tokens (0: the main card reads the range alone, `reason`
// says why or is empty when one chunk covers it), the first one `first` tokens when above 0.
struct SplitPart {
  int64_t chunk = 0;
  int64_t first = 0;
  std::string reason;
};

// What the split rule reads besides the range.
struct SplitRuleInputs {
  int64_t limit = 0;        // --prefill's chunk, capped by the chunk ceiling in the exact auto mode
  bool exact_auto = false;  // --prefill exactly "auto"
  int64_t chunk_cap = 0;    // a lower chunk limit for split reads (0: none)
  int64_t tier_rows = 0;    // the most rows the tier card computes for the main card (0: none)
  int64_t handoff_rows = 0; // the rows the hand-off buffers hold (0: sized from the chunk)
  int64_t draft_window = 0; // the MTP drafter's window (kEveryCellWindow: every cell; 0: no drafter)
  int64_t handoff_window = 0;  // the hand-off's window rows: the MTP window + 64 (0: none)
  int64_t minimum = kSplitChunkMinimum;
};

// The split of the read [a, r) whose context ends at c.
SplitPart split_part(int64_t a, int64_t r, int64_t c, const SplitRuleInputs& in);

// The smallest split chunk a tier card takes its layers for.
inline constexpr int64_t kSplitChunkFloor = 1024;

// The minimum chunk and the floor the start and the serve engine apply (the constants above);
// tests lower them so a split read over a few chunks costs a few hundred tokens.
int64_t split_chunk_minimum();
int64_t split_chunk_floor();
void set_split_chunk_limits_for_test(int64_t minimum, int64_t floor);

// The split chunk the engine's start settles on: for a chunk limit above 4095 the first of the
// limit, 24576, 16384, 12288, 8192, 6144 and 4096 not above the planned chunk that every tier card
// has room for (`room`), the planned one when none has (`smaller` tells whether it shrank); a
// limit of 4095 or less keeps the planned chunk. 0 (the split off) when that is below `floor`.
int64_t split_chunk_at_start(int64_t limit, int64_t planned, const std::function<bool(int64_t chunk)>& room,
                             bool& smaller, int64_t floor = kSplitChunkFloor);

// "layers F-L on CUDAd, ..." for a split over `count` cards: part i (1 .. count - 1) runs the
// layers from firsts[i - 1] up to the next first (the layer count for the last) on the card of the
// stage at position count - 1 - i of `stage_devices`. Empty when the lists are too short.
std::string split_text(int32_t count, const std::vector<int32_t>& firsts, int32_t layer_count,
                       const std::vector<int32_t>& stage_devices);

}  // namespace trevik::models::qwen4exp
