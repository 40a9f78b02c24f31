// The batch scheduler's row planners and groupings, and the three small
// learners that shape batch windows from measured rates: the draft switch
// (drafts or none, per slot class), the round explorer (how many groups a
// window is split into, per round class) and the draft cost model t(R).
// Plain numbers only: no I/O, no clocks, no locks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace trevik::program::serve {

// Each group is a list of indices into the slot list.
using Groups = std::vector<std::vector<int32_t>>;

inline constexpr int32_t kSizeClasses = 15;
inline constexpr int32_t kSampleCap = 1048576;

// The size class of a count: the index of the first bound at least n among
// 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 160, 192, 224, 256; 14 above 256.
int32_t size_class(int64_t n);
// The bound of a class (the class of 257 and more reports 256).
int32_t class_bound(int32_t c);

// Slots in order; a slot whose rows exceed the capacity stands alone;
// otherwise it opens a group that takes the later unplaced slots that still
// fit, up to max(max_members, 1) members.
Groups group_first_fit(const std::vector<int32_t>& rows, int32_t capacity, int32_t max_members);
// Two balanced groups (largest rows first into the lighter group), each in
// slot order; first fit when a slot fits in neither or a group stays empty.
Groups group_pipeline_pair(const std::vector<int32_t>& rows, int32_t capacity, int32_t max_members);

// The three row planners; each answers one row count per slot, and the
// budget for every slot when the budget is below the slot count.
std::vector<int32_t> rows_by_threshold(const std::vector<std::vector<double>>& lists, int32_t table_slots,
                                       int32_t budget, int32_t share_slots);
std::vector<int32_t> rows_greedy(const std::vector<std::vector<double>>& lists, int32_t budget);
std::vector<int32_t> water_fill_rows(const std::vector<int32_t>& wants, int32_t budget);

class DraftSwitch {
 public:
  DraftSwitch();
  // True: the window of this many slots carries drafts.
  bool decide(int32_t slots);
  void record(double tokens, double ms);

  double rate[kSizeClasses][2] = {};
  int32_t samples[kSizeClasses][2] = {};
  int64_t decisions[kSizeClasses] = {};
  int64_t next_probe[kSizeClasses] = {};
  int64_t probe_interval[kSizeClasses] = {};
  int32_t current_class = -1;
  int32_t choice = 0;  // 0 with drafts, 1 without
  int32_t windows_in_class = 0;
  bool reevaluate = false;
};

class RoundExplorer {
 public:
  static constexpr int32_t kArms = 4;

  RoundExplorer();
  Groups groups(const std::vector<int32_t>& rows, int32_t capacity, int32_t max_members);
  void observe(double rows, double ms);
  std::string summary();

  // Arms are indexed 1..4 (index 0 unused).
  double rate[kSizeClasses][kArms + 1] = {};
  int32_t samples[kSizeClasses][kArms + 1] = {};
  int64_t sampled_at[kSizeClasses][kArms + 1] = {};
  int64_t decisions[kSizeClasses] = {};
  int64_t next_probe[kSizeClasses] = {};
  int64_t probe_interval[kSizeClasses] = {};
  int32_t probe_cursor[kSizeClasses] = {};
  int32_t remeasure_left = 0;
  int32_t remeasure_class = -1;
  int32_t remeasure_groups = 0;
  int32_t remeasure_samples = 0;
  bool remeasure_active = false;
  int32_t current_class = -1;
  int32_t current_groups = 0;
  int32_t incumbent = 0;
  bool probe_pending = false;
  int64_t calls = 0;
  int64_t windows_by_groups[kArms + 1] = {};

 private:
  bool current_forced_ = false;  // the window now running is a forced re-measurement
};

class CostModel {
 public:
  void record_window(int32_t rows, double ms);
  void record_drafting(double ms);
  void fit();
  double unique_units(double rows) const;
  // t(R) in milliseconds.
  double window_ms(double rows) const { return alpha + beta * rows + gamma * unique_units(rows); }
  std::vector<int32_t> plan(const std::vector<std::vector<double>>& lists, int32_t per_slot_max, int32_t budget);
  std::string text() const;

  int32_t units = 0;
  int32_t units_per_row = 0;
  // S (3 x 3, row major), r (3), W.
  std::array<double, 13> sums{};
  int64_t windows = 0;
  double drafter_ms = 0.0;
  int64_t drafter_samples = 0;
  int64_t plans = 0;
  bool fitted = false;
  double alpha = 0.0, beta = 0.0, gamma = 0.0;
  uint32_t random = 12345;
};

// TREVIK_EXP_DRAFT_COST begins with "1"; read once per process.
bool draft_cost_enabled();

}  // namespace trevik::program::serve
