// A DFlash 2 capture held to the drafter's CPU model: commits go into the model's rings as the
// engine made them, and each captured draft is drafted again by the model after the engine's
// anchor, taking the engine's side of the roundings the capture holds (Dflash2Model's side rows
// and the head's q8_1 codes) and following the attention's FP16 weights as near ties.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../support/dflash2_model.h"
#include "models/qwen4exp/draft/dflash_capture.h"
#include "tests/support/dflash2_oracle.h"
#include "tests/support/follow_engine.h"

namespace trevik::test::dflash_follow {

using testing_support::Dflash2Model;

// What the drafts held so far came to: the worst row's distance from the model over its largest
// logit, the narrowest pick margin and head cut over the row's largest logit, the ties taken.
struct Followed {
  double worst = 0, narrowest = 1e300, cut = 1e300;
  int ties = 0;
};

// The largest magnitude of n values (1 for none).
inline double largest_of(const float* v, int64_t n) {
  double top = 0;
  for (int64_t i = 0; i < n; ++i) top = std::max(top, std::fabs(static_cast<double>(v[i])));
  return top > 0 ? top : 1.0;
}

// A captured commit's rows (each 2 x E wide) into `rings`, as the engine committed them.
inline void commit(Dflash2Model& m, Dflash2Model::Rings& rings, const models::qwen4exp::DflashCapture& c, int64_t E) {
  ASSERT_EQ(c.steps.size(), 1u);
  ASSERT_EQ(c.hidden.size(), static_cast<size_t>(c.rows * 2 * E));
  std::vector<std::vector<float>> rows;
  for (int64_t i = 0; i < c.rows; ++i)
    rows.emplace_back(c.hidden.begin() + i * 2 * E, c.hidden.begin() + (i + 1) * 2 * E);
  m.commit(rings, rows, c.position, &c.steps[0], &c.cells);
}

// One captured draft of 3 rows over a vocabulary of V held to the model over `rings`: each row's
// logits within `bound` of its largest, the drafted ids the model's, each pick's margin over the
// next candidate's score and the head's cut between its last candidate's logit and the next at
// least ten times the bound; then the rings as the followed draft left them.
inline void draft(Dflash2Model& m, Dflash2Model::Rings& rings, const models::qwen4exp::DflashCapture& c, int64_t V,
                  double bound, Followed& f) {
  ASSERT_EQ(c.rows, 3);
  ASSERT_EQ(c.logits.size(), static_cast<size_t>(c.rows * V));
  ASSERT_EQ(c.ids.size(), static_cast<size_t>(c.rows));
  ASSERT_EQ(c.steps.size(), 12u);
  ASSERT_EQ(c.queries.size(), 2u);
  ASSERT_EQ(c.cells.size(), 2u);
  Dflash2BlockOracle oracle;
  oracle.model = &m;
  oracle.rings = &rings;
  oracle.anchor = c.anchor;
  oracle.position = c.position;
  std::vector<float> got;
  for (int64_t r = 0; r < c.rows; ++r) {
    const float* row = c.logits.data() + r * V;
    oracle.scales.push_back(largest_of(row, V));
    for (int64_t v = 0; v < V; ++v) got.push_back(static_cast<float>(row[v] / oracle.scales.back()));
  }
  m.head_side = &c.normed;
  m.side_steps = &c.steps;
  m.side_queries = &c.queries;
  m.side_cells = &c.cells;
  const std::function<std::vector<double>(Dflash2BlockOracle&)> run = [](Dflash2BlockOracle& b) { return b.run(); };
  const std::vector<double> want = follow_engine(oracle, run, got.data(), bound, &f.ties, true);
  ASSERT_EQ(want.size(), got.size());
  for (int64_t r = 0; r < c.rows; ++r) {
    double worst = 0;
    for (int64_t v = 0; v < V; ++v) {
      const size_t i = static_cast<size_t>(r * V + v);
      worst = std::max(worst, std::fabs(want[i] - got[i]));
    }
    EXPECT_LE(worst, bound) << "drafted row " << r;
    f.worst = std::max(f.worst, worst);
    EXPECT_EQ(c.ids[static_cast<size_t>(r)], oracle.last.ids.at(static_cast<size_t>(r))) << "drafted row " << r;
    const double scale = oracle.scales[static_cast<size_t>(r)];
    std::vector<double> sorted(want.begin() + r * V, want.begin() + (r + 1) * V);
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    const double margin = oracle.last.margins.at(static_cast<size_t>(r)) / scale;
    const double gap = sorted.at(static_cast<size_t>(m.top_k) - 1) - sorted.at(static_cast<size_t>(m.top_k));
    EXPECT_GE(margin, 10 * bound) << "drafted row " << r;
    EXPECT_GE(gap, 10 * bound) << "drafted row " << r;
    f.narrowest = std::min(f.narrowest, margin);
    f.cut = std::min(f.cut, gap);
  }
  // The rings as the followed draft left them.
  m.turns = oracle.order;
  (void)m.draft(rings, c.anchor, c.position);
  m.turns.clear();
  m.head_side = nullptr;
  m.side_steps = nullptr;
  m.side_queries = nullptr;
  m.side_cells = nullptr;
}

// Prints the model's counts of the engine's side (the drafter's BF16 and FP16 rows, the head's
// q8_1 codes and scales), none of which may lie apart.
inline void expect_side_kept(const Dflash2Model& m) {
  std::printf("the engine's side of the drafter's BF16 and FP16 rows: %lld near or off the model's code, %lld "
              "taken (widest %.3g), %lld apart; of the head's q8_1 codes and scales: %lld off, %lld taken "
              "(widest %.3g), %lld apart\n",
              static_cast<long long>(m.side_met), static_cast<long long>(m.side_taken), m.side_widest,
              static_cast<long long>(m.side_apart), static_cast<long long>(m.head_met),
              static_cast<long long>(m.head_taken), m.head_widest, static_cast<long long>(m.head_apart));
  EXPECT_EQ(m.side_apart, 0);
  EXPECT_EQ(m.head_apart, 0);
}

}  // namespace trevik::test::dflash_follow
