// The solo path's drafting statistics and the calibration block the MTP drafter reads: a window
// cost per window length (a weighted line through the measured times), and smoothed acceptance
// rates per draft position, shifted toward the target's recent top-1 probability.
#pragma once

#include <array>
#include <cstdint>

namespace trevik::models::qwen4exp::serve {

// The block copied whole into the MTP drafter: 35 float words.
struct CalibrationBlock {
  float flag = 0.0f;             // 1 when valid; a zero block means no calibration
  float base = 0.0f;             // the cost of a window without drafts
  std::array<float, 17> cost{};  // cost[j]: a window of j + 1 rows
  std::array<float, 16> rate{};  // the acceptance rate of draft position k
};
static_assert(sizeof(CalibrationBlock) == 35 * sizeof(float));

struct DraftCalibration {
  std::array<float, 16> offered{};   // decayed windows in which draft position k was tested
  std::array<float, 16> accepted{};  // decayed windows in which it was accepted
  std::array<double, 18> times{};    // ms by window rows (1..17; 0: a window after a skipped draft)
  std::array<double, 18> counts{};   // decayed time samples per index
  std::array<int32_t, 18> warmup{};  // samples dropped per index before timing starts (2 each)
  float recent = -1.0f;              // the target's recent top-1 probability; negative: none
  bool recent_on = false;

  // A window that offered d drafts and accepted a of them.
  void record_window(int32_t offered_drafts, int32_t accepted_drafts);
  // A window time sample of `ms` for index i (its rows, or 0 after a skipped draft); the first two
  // of an index are dropped, an index past 17 and a sample of 50 ms or more (a pause, not a window)
  // or of none are not timed. True when it was kept.
  bool time_window(int32_t index, double ms);
  void build(CalibrationBlock& out) const;
};

// The length choice before a solo draft: whether some window of 2 .. min(longest, 17) rows
// carries more expected tokens per unit of cost than a window without drafts (its expected
// tokens h over its cost beat 1 over the block's base). A block that cannot price a window (a
// base or a cost not above 0, or not a number) leaves drafting on, as without the choice.
bool drafting_pays(const CalibrationBlock& block, int32_t longest);

}  // namespace trevik::models::qwen4exp::serve
