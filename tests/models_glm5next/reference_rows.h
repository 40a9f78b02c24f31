// The glm5next tests' hold of the engine's logits to the CPU reference's (tests/support/glm5next
// oracle.h): a row's bound, its top-two rule, and the counts a run prints.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "models/glm5next/session.h"
#include "tests/support/glm5next/oracle.h"

namespace trevik::test {

// The engine's logits against the reference's, within kLogitBound of the largest reference
// logit at every compared row. The engine and the reference quantize the same inputs to the same
// 8-bit blocks (the narrow or the wide product's, as the window runs), so what is left is float
// against double sums, parts in ten million on this conditioned pack, and the near ties: an
// 8-bit code that the engine's float row rounds to the other side of a half step moves the
// logits by parts in a thousand, so the reference takes the engine's side of such ties
// (follow_engine: within GlmOracle::kTieWindow, counted). The first routed pick's output or one
// head's value rows scaled by 1.01 moves these logits by 1.5% of the largest or more.
inline constexpr double kLogitBound = 1e-5;

// What a run of reference rows met: rows compared, near ties taken, rows whose top two were
// closer than ten times the bound (close rows), the worst difference and the narrowest top-two
// gap. A row's pick is the reference's at every row; at a close row that agreement is no longer
// the pick's margin over the rounding but the rounding's luck, so a test meets none unless it
// states how many (`report`).
struct ReferenceRows {
  int rows = 0, ties = 0, close = 0;
  double worst = 0;            // over the largest logit
  double narrowest = HUGE_VAL;  // the reference's top-two gap over its bound
  // Prints what the run met and holds its close rows to the `stated` count.
  void report(const char* what, int stated = 0) const {
    std::printf("%s: %d rows within their bound of the largest logit (worst %.2g), %d near ties taken to the engine's "
                "side, the top two at least %.3g bounds apart, %d close rows whose pick is the reference's\n",
                what, rows, worst, ties, narrowest, close);
    EXPECT_EQ(close, stated) << what << ": rows whose top two lie closer than ten times the bound";
  }
};

// `run` steps the oracle to the row whose engine logits are `got`; the reference's logits of it
// (ties taken) are within kLogitBound of the largest, and the engine's greedy pick is the
// reference's; a row whose top two lie closer than ten times the bound is counted as close.
// Returns the pick the conversation goes on with.
// `share` replaces kLogitBound where a check needs another bound; `logits` gets the reference's.
inline int32_t expect_reference_row(GlmOracle& oracle, const std::function<std::vector<double>(GlmOracle&)>& run,
                                    const std::vector<float>& got, ReferenceRows& rows, const std::string& where,
                                    double share = kLogitBound, std::vector<double>* logits = nullptr) {
  double scale = 0;
  for (float v : got) scale = std::max(scale, std::fabs(static_cast<double>(v)));
  const std::vector<double> want = follow_engine(oracle, run, got.data(), share * scale, &rows.ties);
  double largest = 0, worst = 0;
  for (size_t v = 0; v < want.size(); ++v) {
    largest = std::max(largest, std::fabs(want[v]));
    worst = std::max(worst, std::fabs(got[v] - want[v]));
  }
  ++rows.rows;
  rows.worst = std::max(rows.worst, worst / largest);
  const double bound = share * largest;
  EXPECT_LE(worst, bound) << where << "; " << oracle.closest_tie();
  std::vector<double> sorted(want);
  std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<double>());
  const int32_t best = static_cast<int32_t>(std::max_element(want.begin(), want.end()) - want.begin());
  const int32_t pick = models::glm5next::greedy_pick(got.data(), nullptr, static_cast<int32_t>(got.size()));
  const double gap = (sorted[0] - sorted[1]) / bound;
  rows.narrowest = std::min(rows.narrowest, gap);
  if (gap <= 10) ++rows.close;
  EXPECT_EQ(pick, best) << where << "; the reference's top two lie " << gap << " bounds apart";
  if (logits != nullptr) *logits = want;
  return pick;
}

// The reference over a whole prompt, the first `wide` rows as the wide window rounds them.
inline std::function<std::vector<double>(GlmOracle&)> prompt_run(const std::vector<int32_t>& prompt, size_t wide) {
  return [prompt, wide](GlmOracle& o) {
    std::vector<double> l;
    for (size_t k = 0; k < prompt.size(); ++k) {
      o.set_wide(k < wide);
      l = o.step(prompt[k]);
    }
    o.set_wide(false);
    return l;
  };
}

// The reference's next row after `token`.
inline std::function<std::vector<double>(GlmOracle&)> step_run(int32_t token) {
  return [token](GlmOracle& o) { return o.step(token); };
}

}  // namespace trevik::test
