/*
 * Decides how the slots' rows are grouped into rounds, how many rows each slot gets and when
 * drafting variants are tried, using measured speed where it has any. The free functions are pure:
 * they turn row counts, entry lists and a budget into groups or rows. The three classes learn from
 * feedback, so their calls come in pairs: DraftSwitch::decide before record, RoundExplorer::groups
 * before observe, and CostModel::plan alongside record_window and record_drafting. The first two
 * keep a speed per size class and now and then run a choice that is not the best, to notice when
 * it has become better. CostModel instead fits a formula for window time and picks the row count
 * with the best expected yield per millisecond.
 */
#include "program/serve/tuning_policies.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "platform/log.h"

namespace trevik::program::serve {

namespace {

constexpr int32_t kBounds[kSizeClasses - 1] = {4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 160, 192, 224, 256};

bool usable(double v) { return v > 0.0 && std::isfinite(v); }

}  // namespace

// Gives the first class whose bound is at least n: 17 falls under the bound 24, class 4. Zero and
// negative counts land in class 0 and anything above 256 in the last class.
int32_t size_class(int64_t n) {
  for (int32_t c = 0; c < kSizeClasses - 1; ++c) {
    if (kBounds[c] >= n) return c;
  }
  return kSizeClasses - 1;
}

// The last class has no bound of its own and reports 256, the bound of the class before it.
int32_t class_bound(int32_t c) { return kBounds[std::clamp(c, 0, kSizeClasses - 2)]; }

// Each group opens with the first index not yet placed and takes in later ones that still fit.
// Rows {5, 9, 4, 3} with capacity 12 give {0, 2, 3} and {1}.
Groups group_first_fit(const std::vector<int32_t>& rows, int32_t capacity, int32_t max_members) {
  const size_t n = rows.size();
  const size_t most = static_cast<size_t>(std::max(max_members, 1));
  std::vector<bool> placed(n, false);
  Groups out;
  for (size_t i = 0; i < n; ++i) {
    if (placed[i]) continue;
    placed[i] = true;
    std::vector<int32_t> group{static_cast<int32_t>(i)};
    // An entry larger than the capacity cannot share and gets a group of its own, so each index
    // appears in exactly one group.
    if (rows[i] > capacity) {
      out.push_back(std::move(group));
      continue;
    }
    int64_t sum = rows[i];
    for (size_t j = i + 1; j < n && group.size() < most; ++j) {
      if (placed[j] || sum + rows[j] > capacity) continue;
      placed[j] = true;
      sum += rows[j];
      group.push_back(static_cast<int32_t>(j));
    }
    out.push_back(std::move(group));
  }
  return out;
}

// Tries for two groups of similar size by giving the largest entries out first, each to the
// lighter group. Rows {6, 5, 4, 3} with capacity 10 give {0, 3} and {1, 2}, 9 rows each.
Groups group_pipeline_pair(const std::vector<int32_t>& rows, int32_t capacity, int32_t max_members) {
  const size_t n = rows.size();
  if (n < 2) return group_first_fit(rows, capacity, max_members);
  const size_t most = static_cast<size_t>(std::max(max_members, 1));
  std::vector<int32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return rows[static_cast<size_t>(a)] > rows[static_cast<size_t>(b)]; });
  Groups pair(2);
  int64_t sums[2] = {0, 0};
  auto fits = [&](int g, int32_t r) { return pair[g].size() < most && sums[g] + r <= capacity; };
  for (const int32_t i : order) {
    const int32_t r = rows[static_cast<size_t>(i)];
    const int first = sums[1] < sums[0] ? 1 : 0;
    int g = -1;
    if (fits(first, r)) {
      g = first;
    } else if (fits(1 - first, r)) {
      g = 1 - first;
    }
    // One entry that fits neither group abandons the whole attempt, as two groups are then not
    // enough on this path.
    if (g < 0) return group_first_fit(rows, capacity, max_members);
    pair[g].push_back(i);
    sums[g] += r;
  }
  if (pair[0].empty() || pair[1].empty()) return group_first_fit(rows, capacity, max_members);
  // Entries were added by size; sorting restores the ascending index order that group_first_fit
  // also gives.
  for (std::vector<int32_t>& g : pair) std::sort(g.begin(), g.end());
  return pair;
}

std::vector<int32_t> rows_by_threshold(const std::vector<std::vector<double>>& lists, int32_t table_slots,
                                       int32_t budget, int32_t share_slots) {
  const int32_t n = static_cast<int32_t>(lists.size());
  if (budget < n) return std::vector<int32_t>(static_cast<size_t>(n), budget);
  const int32_t d = share_slots > n ? share_slots : n;
  // The bar for a draft falls as the table outgrows the sharing slots: 4 slots and a table of 8
  // give 0.5 * 4 / 8 = 0.25, and it never goes below 0.05.
  const double x = std::max(0.5 * d / std::max(d, table_slots), 0.05);
  std::vector<int32_t> drafts(static_cast<size_t>(n), 0);
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    const std::vector<double>& list = lists[static_cast<size_t>(i)];
    int32_t k = 0;
    while (k < static_cast<int32_t>(list.size()) && list[static_cast<size_t>(k)] > x) ++k;
    // A slot keeps at least two drafts, or its whole list if that is shorter, even when they miss
    // the bar, and never more than four. With the bar at 0.25, {0.9, 0.4, 0.2} gives 2 drafts and
    // so 3 rows.
    k = std::max(k, std::min<int32_t>(2, static_cast<int32_t>(list.size())));
    k = std::min(k, 4);
    drafts[static_cast<size_t>(i)] = k;
    sum += k + 1;
  }
  // Over budget, the weakest last draft goes first, but only from slots with three or more; on a
  // tie the later slot gives way.
  while (sum > budget) {
    int32_t pick = -1;
    for (int32_t i = 0; i < n; ++i) {
      const int32_t k = drafts[static_cast<size_t>(i)];
      if (k < 3) continue;
      const double last = lists[static_cast<size_t>(i)][static_cast<size_t>(k - 1)];
      if (pick < 0 ||
          last <= lists[static_cast<size_t>(pick)][static_cast<size_t>(drafts[static_cast<size_t>(pick)] - 1)])
        pick = i;
    }
    if (pick < 0) break;
    --drafts[static_cast<size_t>(pick)];
    --sum;
  }
  std::vector<int32_t> rows(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) rows[static_cast<size_t>(i)] = drafts[static_cast<size_t>(i)] + 1;
  // If two drafts each are still too many, rows come off the largest slot, again the later one on
  // a tie. No slot falls below one row, because the budget is at least n here.
  while (sum > budget) {
    int32_t pick = 0;
    for (int32_t i = 1; i < n; ++i) {
      if (rows[static_cast<size_t>(i)] >= rows[static_cast<size_t>(pick)]) pick = i;
    }
    --rows[static_cast<size_t>(pick)];
    --sum;
  }
  return rows;
}

// Hands out the budget one row at a time to the slot with the highest next entry. Lists {0.9, 0.3}
// and {0.5} with budget 4 start at one row each, then serve 0.9 and 0.5, giving {2, 2}.
std::vector<int32_t> rows_greedy(const std::vector<std::vector<double>>& lists, int32_t budget) {
  const int32_t n = static_cast<int32_t>(lists.size());
  if (budget < n) return std::vector<int32_t>(static_cast<size_t>(n), budget);
  std::vector<int32_t> rows(static_cast<size_t>(n), 1);
  int32_t left = budget - n;
  while (left > 0) {
    int32_t pick = -1;
    double best = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      const std::vector<double>& list = lists[static_cast<size_t>(i)];
      // The first row uses no entry, so a slot with r rows is next judged by entry r - 1.
      const size_t next = static_cast<size_t>(rows[static_cast<size_t>(i)] - 1);
      if (next >= list.size() || !(list[next] > 0.0)) continue;
      if (pick < 0 || list[next] > best) {
        pick = i;
        best = list[next];
      }
    }
    if (pick < 0) break;
    ++rows[static_cast<size_t>(pick)];
    --left;
  }
  for (int32_t i = 0; left > 0; i = (i + 1) % n, --left) ++rows[static_cast<size_t>(i)];
  return rows;
}

// Small wants are served first, so what they leave unused raises the share of the others. Wants
// {2, 10, 10} with budget 14 give shares 5, 6 and 6, and so rows {2, 6, 6}.
std::vector<int32_t> water_fill_rows(const std::vector<int32_t>& wants, int32_t budget) {
  const int32_t n = static_cast<int32_t>(wants.size());
  if (budget < n) return std::vector<int32_t>(static_cast<size_t>(n), budget);
  std::vector<int32_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return wants[static_cast<size_t>(a)] < wants[static_cast<size_t>(b)];
  });
  std::vector<int32_t> rows(static_cast<size_t>(n), 0);
  int64_t remaining = budget;
  for (int32_t k = 0; k < n; ++k) {
    const int64_t to_serve = n - k;
    // Rounded up, so the remainder of the division goes to the slots served earlier. The rest
    // still covers one row for each slot to come.
    const int64_t share = (remaining + to_serve - 1) / to_serve;
    const int32_t i = order[static_cast<size_t>(k)];
    const int64_t got = std::max<int64_t>(std::min<int64_t>(wants[static_cast<size_t>(i)], share), 1);
    rows[static_cast<size_t>(i)] = static_cast<int32_t>(got);
    remaining -= got;
  }
  return rows;
}

// ---- DraftSwitch ----

DraftSwitch::DraftSwitch() {
  std::fill(std::begin(next_probe), std::end(next_probe), 32);
  std::fill(std::begin(probe_interval), std::end(probe_interval), 32);
}

// Returns true for choice 0. A choice is held for four calls in the same class; the fourth call
// after a decision, or a change of class, decides anew.
bool DraftSwitch::decide(int32_t slots) {
  if (slots < 2) {
    // With fewer than two slots there is nothing to compare, and class -1 makes record ignore the
    // window.
    current_class = -1;
    return true;
  }
  const int32_t c = size_class(slots);
  if (c == current_class) {
    ++windows_in_class;
    if (windows_in_class < 4) return choice == 0;
  }
  // Judges the probe that has just ended. It must run before current_class and `choice` are
  // overwritten, as they still name what was probed.
  if (reevaluate && current_class >= 0) {
    const int32_t a = current_class;
    const double probe = rate[a][choice];
    const double incumbent = rate[a][1 - choice];
    // A probe that is more than 5% slower doubles the distance to the next one, from 32 up to 256
    // decisions; a closer or better result brings it back to 32.
    if (incumbent > 0.0 && probe < 0.95 * incumbent) {
      probe_interval[a] = std::min<int64_t>(probe_interval[a] * 2, 256);
    } else {
      probe_interval[a] = 32;
    }
    next_probe[a] = decisions[a] + probe_interval[a];
  }
  reevaluate = false;
  current_class = c;
  windows_in_class = 0;
  const int64_t d = ++decisions[c];
  // Each choice needs two samples in this class before the rates are compared.
  if (samples[c][0] < 2) {
    choice = 0;
  } else if (samples[c][1] < 2) {
    choice = 1;
  } else {
    const int32_t better = rate[c][1] > rate[c][0] ? 1 : 0;
    if (d < next_probe[c]) {
      choice = better;
    } else {
      // The probe runs the slower choice on purpose, since its rate would otherwise never be
      // refreshed.
      choice = 1 - better;
      reevaluate = true;
    }
  }
  return choice == 0;
}

void DraftSwitch::record(double tokens, double ms) {
  // The first window after a decision is not counted, so a sample comes only from a window whose
  // predecessor ran in the same class and choice.
  if (current_class < 0 || windows_in_class < 1 || !usable(tokens) || !usable(ms)) return;
  const double r = tokens / ms;
  double& old = rate[current_class][choice];
  int32_t& n = samples[current_class][choice];
  // The first sample is taken as it is, later ones move the rate by 15% of the difference: 10
  // followed by 20 gives 11.5.
  old = n == 0 ? r : old + 0.15 * (r - old);
  n = std::min(n + 1, kSampleCap);
}

// ---- RoundExplorer ----

RoundExplorer::RoundExplorer() {
  std::fill(std::begin(next_probe), std::end(next_probe), 24);
  std::fill(std::begin(probe_interval), std::end(probe_interval), 24);
}

Groups RoundExplorer::groups(const std::vector<int32_t>& rows, int32_t capacity, int32_t max_members) {
  Groups natural = group_first_fit(rows, capacity, max_members);
  ++calls;
  current_groups = 0;
  current_forced_ = false;
  // Only a round that fits into one group is open to experiment. The cleared current_groups makes
  // observe skip the others.
  if (rows.size() < 2 || natural.size() > 1) return natural;
  int64_t total = 0;
  for (const int32_t r : rows) total += r;
  const int32_t f = size_class(total);
  const int64_t g = ++decisions[f];
  probe_pending = false;
  int32_t t = 1;
  // A remeasurement continues for as long as the class stays the same. Its last window sets
  // probe_pending, so that observe judges the probe on the fresh average.
  if (remeasure_active && remeasure_class == f) {
    t = remeasure_groups;
    --remeasure_left;
    current_forced_ = true;
    if (remeasure_left <= 0) probe_pending = true;
  } else if (samples[f][1] >= 3) {
    remeasure_active = false;
    const int32_t arms = std::min<int32_t>(static_cast<int32_t>(rows.size()), kArms);
    int32_t best = 1;
    double best_score = -1.0;
    for (int32_t a = 1; a <= arms; ++a) {
      if (samples[f][a] < 2) continue;
      // One group gets a 5% advantage, so a split has to be clearly faster to be preferred.
      const double score = rate[f][a] * (a == 1 ? 1.05 : 1.0);
      if (score > best_score) {
        best_score = score;
        best = a;
      }
    }
    int32_t untried = 0;
    for (int32_t a = 2; a <= arms && untried == 0; ++a) {
      if (samples[f][a] < 2) untried = a;
    }
    if (untried != 0 && calls % 8 == 0) {
      t = untried;
    } else if (g < next_probe[f]) {
      t = best;
    } else {
      incumbent = best;
      int32_t a = probe_cursor[f];
      for (int32_t k = 0; k < arms; ++k) {
        // The cursor goes round the arms from 1 to `arms` and steps over the best one, so
        // successive probes take turns among the rest.
        a = a % arms + 1;
        if (a != best) break;
      }
      probe_cursor[f] = a;
      t = a;
      probe_pending = true;
      // A rate last sampled 73 or more decisions ago is measured afresh over two windows, this one
      // and the next of the same class, instead of being blended into the old average.
      if (samples[f][a] > 0 && g - sampled_at[f][a] >= 73) {
        remeasure_active = true;
        remeasure_class = f;
        remeasure_groups = a;
        remeasure_left = 1;
        remeasure_samples = 0;
        probe_pending = false;
        current_forced_ = true;
      }
    }
  }
  Groups out = natural;
  // The split comes from a lower capacity, the total divided by t and rounded up: 30 rows in 3
  // groups gives 10 each. First fit may still return another number of groups, so the sample is
  // credited to the number that came out.
  if (t > 1) out = group_first_fit(rows, static_cast<int32_t>((total + t - 1) / t), max_members);
  current_class = f;
  current_groups = std::min<int32_t>(static_cast<int32_t>(out.size()), kArms);
  ++windows_by_groups[current_groups];
  return out;
}

void RoundExplorer::observe(double rows, double ms) {
  // Takes at most one sample per call of groups, since current_groups is cleared at the end.
  if (current_groups == 0 || !usable(rows) || !usable(ms)) return;
  const int32_t f = current_class;
  const int32_t a = current_groups;
  const double sample = rows / ms;
  if (current_forced_ && remeasure_active) {
    ++remeasure_samples;
    // The first sample of a remeasurement replaces the old rate, and the next is averaged with it
    // equally.
    rate[f][a] = remeasure_samples == 1 ? sample : rate[f][a] + (sample - rate[f][a]) / remeasure_samples;
    if (remeasure_left <= 0) remeasure_active = false;
  } else {
    rate[f][a] = samples[f][a] == 0 ? sample : rate[f][a] + 0.15 * (sample - rate[f][a]);
  }
  sampled_at[f][a] = decisions[f];
  samples[f][a] = std::min(samples[f][a] + 1, kSampleCap);
  if (probe_pending) {
    const double held = rate[f][incumbent];
    // The same rule as in DraftSwitch: a clear loss doubles the interval, here from 24 up to 384
    // decisions.
    if (held > 0.0 && rate[f][a] < 0.95 * held) {
      probe_interval[f] = std::min<int64_t>(probe_interval[f] * 2, 384);
    } else {
      probe_interval[f] = 24;
    }
    next_probe[f] = decisions[f] + probe_interval[f];
    probe_pending = false;
  }
  current_groups = 0;
}

// Reading the summary resets the window counts, so they cover the time since the last one; the
// learned rates stay.
std::string RoundExplorer::summary() {
  std::string out;
  for (int32_t a = 1; a <= kArms; ++a) {
    out += platform::format_string("%s%d groups x%lld", a == 1 ? "" : ", ", a,
                                   static_cast<long long>(windows_by_groups[a]));
    windows_by_groups[a] = 0;
  }
  out += "; rows a ms by round class (4,8,12,16,24,32,48,64,96,128,160,192,224,256) and groups:";
  for (int32_t c = 0; c < kSizeClasses; ++c) {
    bool any = false;
    for (int32_t a = 1; a <= kArms; ++a) any = any || samples[c][a] > 0;
    if (!any) continue;
    out += platform::format_string(" [%d:", c);
    for (int32_t a = 1; a <= kArms; ++a) out += platform::format_string(" %.2f", samples[c][a] > 0 ? rate[c][a] : 0.0);
    out += "]";
  }
  return out;
}

// ---- CostModel ----

double CostModel::unique_units(double rows) const {
  if (units < 1 || units_per_row < 1) return 0.0;
  const double a = units;
  // Expected number of distinct units when each row touches units_per_row of them independently.
  // With 64 units, 8 per row and 2 rows this is 64 * (1 - 0.875^2) = 15, one less than without
  // overlap.
  return a * (1.0 - std::pow(1.0 - static_cast<double>(units_per_row) / a, rows));
}

void CostModel::record_window(int32_t rows, double ms) {
  if (rows <= 0 || !usable(ms)) return;
  // Each term is divided by the measured time, so the fit aims at 1 and weighs relative errors: a
  // 10% miss counts the same for short and long windows.
  const double x[3] = {1.0 / ms, rows / ms, unique_units(rows) / ms};
  // Old windows fade and lose half their weight after about 138 new ones. Entries 0 to 8 hold the
  // products of the terms, 9 to 11 their sums and 12 the total weight.
  for (double& s : sums) s *= 0.995;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) sums[static_cast<size_t>(i * 3 + j)] += x[i] * x[j];
    sums[static_cast<size_t>(9 + i)] += x[i];
  }
  sums[12] += 1.0;
  ++windows;
  fit();
}

void CostModel::record_drafting(double ms) {
  if (!usable(ms)) return;
  drafter_ms = drafter_samples == 0 ? ms : drafter_ms + 0.1 * (ms - drafter_ms);
  ++drafter_samples;
}

void CostModel::fit() {
  const double w = sums[12];
  if (windows < 24 || !(w > 0.0)) return;
  double scale[3];
  // Each term is scaled by its root mean square, so the ridge weighs on all three alike whatever
  // their units.
  for (int i = 0; i < 3; ++i) scale[i] = std::sqrt(std::max(sums[static_cast<size_t>(i * 4)], 0.0) / w);
  constexpr double kRidge[3] = {1e-6, 0.015, 0.015};
  double coef[3] = {0.0, 0.0, 0.0};
  // Solves for one coefficient at a time with the other two held fixed, until a sweep changes
  // almost nothing. Clamping at zero inside the loop keeps any cost from turning negative and lets
  // the others adapt to it.
  for (int sweep = 0; sweep < 400; ++sweep) {
    double largest = 0.0;
    for (int i = 0; i < 3; ++i) {
      // A term that was zero in all windows, such as unique units when none are configured, is
      // left out because its scale would be a divisor.
      if (scale[i] == 0.0) continue;
      double num = sums[static_cast<size_t>(9 + i)] / scale[i];
      for (int j = 0; j < 3; ++j) {
        if (j == i || scale[j] == 0.0) continue;
        num -= sums[static_cast<size_t>(i * 3 + j)] / (scale[i] * scale[j]) * coef[j];
      }
      const double diag = sums[static_cast<size_t>(i * 4)] / (scale[i] * scale[i]);
      const double next = std::max(num / (diag + kRidge[i]), 0.0);
      largest = std::max(largest, std::fabs(next - coef[i]));
      coef[i] = next;
    }
    if (largest <= 1e-10) break;
  }
  double back[3];
  for (int i = 0; i < 3; ++i) back[i] = scale[i] == 0.0 ? 0.0 : coef[i] / scale[i];
  // A fit that predicts no positive time for a single row is thrown away, and the earlier
  // coefficients stay in use.
  if (!(back[0] + back[1] + back[2] * unique_units(1.0) > 0.0)) return;
  alpha = back[0];
  beta = back[1];
  gamma = back[2];
  fitted = true;
}

// Each slot starts with one row, and the entries of all slots compete for the extra ones. Only how
// many of a slot's entries make the cut matters for its row count.
std::vector<int32_t> CostModel::plan(const std::vector<std::vector<double>>& lists, int32_t per_slot_max,
                                     int32_t budget) {
  const int32_t slots = static_cast<int32_t>(lists.size());
  std::vector<int32_t> rows(static_cast<size_t>(slots), 1);
  ++plans;
  struct Candidate {
    double entry;
    int32_t slot;
  };
  std::vector<Candidate> cands;
  for (int32_t i = 0; i < slots; ++i) {
    const std::vector<double>& list = lists[static_cast<size_t>(i)];
    const int32_t take = std::min<int32_t>(std::max(per_slot_max - 1, 0), static_cast<int32_t>(list.size()));
    for (int32_t j = 0; j < take; ++j) cands.push_back({list[static_cast<size_t>(j)], i});
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.entry > b.entry; });
  const int32_t extra = std::max(std::min<int32_t>(budget - slots, static_cast<int32_t>(cands.size())), 0);
  int32_t e = extra;
  if (fitted) {
    double best = -1.0;
    double gain = 0.0;
    e = 0;
    for (int32_t k = 0; k <= extra; ++k) {
      if (k > 0) gain += cands[static_cast<size_t>(k - 1)].entry;
      // Expected tokens per millisecond. With 2 slots, a window of 10 ms, 11 ms with one more row,
      // no drafter time and a best entry of 0.8, the value rises from 0.2 to about 0.25, so the
      // extra row is taken.
      const double value = (slots + gain) / (std::max(window_ms(slots + k), 0.001) + drafter_ms);
      if (k == 0 || value > best) {
        best = value;
        e = k;
      }
    }
  } else if (plans % 4 == 0) {
    // Before the first fit, every fourth plan uses a varying number of extra rows. Windows with
    // the same row count throughout could not separate the fixed cost from the cost per row.
    random = random * 1664525u + 1013904223u;
    e = static_cast<int32_t>(random % static_cast<uint32_t>(extra + 1));
  }
  for (int32_t k = 0; k < e; ++k) ++rows[static_cast<size_t>(cands[static_cast<size_t>(k)].slot)];
  return rows;
}

std::string CostModel::text() const {
  std::string t = platform::format_string("t(R) = %.3f + %.4f R + %.4f U(R) ms, drafter %.3f ms (%s, %lld windows)",
                                          alpha, beta, gamma, drafter_ms, fitted ? "fitted" : "calibrating",
                                          static_cast<long long>(windows));
  if (t.size() > 159) t.resize(159);
  return t;
}

bool draft_cost_enabled() {
  // The environment is read once, at the first call; later changes have no effect. Any value that
  // begins with 1 switches it on.
  static const bool on = [] {
    const char* v = std::getenv("TREVIK_EXP_DRAFT_COST");
    return v != nullptr && v[0] == '1';
  }();
  return on;
}

}  // namespace trevik::program::serve
