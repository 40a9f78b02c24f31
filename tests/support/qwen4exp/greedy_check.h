#pragma once

// The generated ids of a `trevik generate` run held to the reference forward pass: the ids read
// from the run's "output  :" line, and each checked against the reference's logits teacher-forced
// by the prompt and the ids before it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/follow_engine.h"
#include "tests/support/qwen4exp/forward_ref.h"

namespace trevik::test::qwen4exp_ref {

// The ids of the "output  :" line; empty without one.
inline std::vector<int32_t> output_ids(const std::string& out) {
  std::vector<int32_t> ids;
  const size_t at = out.find("output  :");
  if (at == std::string::npos) return ids;
  const size_t end = out.find('\n', at);
  const std::string line = out.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
  size_t p = 0;
  while (p < line.size()) {
    while (p < line.size() && line[p] == ' ') ++p;
    if (p >= line.size()) break;
    ids.push_back(static_cast<int32_t>(std::stol(line.substr(p))));
    while (p < line.size() && line[p] != ' ') ++p;
  }
  return ids;
}

// The ids of the largest and second largest of `row`'s `vocab` values (at least two).
inline std::pair<int64_t, int64_t> top_two(const double* row, int64_t vocab) {
  int64_t best = 0, second = 1;
  if (row[1] > row[0]) std::swap(best, second);
  for (int64_t v = 2; v < vocab; ++v) {
    if (row[v] > row[best]) {
      second = best;
      best = v;
    } else if (row[v] > row[second]) {
      second = v;
    }
  }
  return {best, second};
}

// `id` is the largest of the reference's logits `row` (vocab values), or one of its two largest
// where they lie within `tie` of each other; `what` names the id in the failure.
inline void expect_reference_id(const double* row, int64_t vocab, int64_t id, double tie, const std::string& what) {
  const auto [best, second] = top_two(row, vocab);
  const auto logit = [&](int64_t v) { return v >= 0 && v < vocab ? row[v] : 0.0; };
  const std::string seen = what + " (the reference's " + std::to_string(best) + ": " + std::to_string(row[best]) +
                           ", " + std::to_string(second) + ": " + std::to_string(row[second]) + ", the id's " +
                           std::to_string(logit(id)) + ")";
  if (row[best] - row[second] >= tie) {
    EXPECT_EQ(id, best) << seen;
  } else {
    EXPECT_TRUE(id == best || id == second) << seen;
  }
}

// Each generated id is the reference's largest logit at its row, or one of its two largest where
// the top two lie within `tie` of each other. Returns the reference's logits (rows x vocab).
inline std::vector<double> expect_reference_ids(const Forward& f, const std::vector<int32_t>& prompt,
                                                const std::vector<int32_t>& generated, int64_t vocab, double tie) {
  std::vector<int32_t> ids = prompt;
  if (!generated.empty()) ids.insert(ids.end(), generated.begin(), generated.end() - 1);
  const std::vector<double> lg = f.logits(ids);
  for (size_t i = 0; i < generated.size(); ++i)
    expect_reference_id(lg.data() + (prompt.size() - 1 + i) * static_cast<size_t>(vocab), vocab, generated[i], tie,
                        "generated id " + std::to_string(i));
  return lg;
}

// What expect_followed_rows saw: the largest difference of a row from the reference's and the
// narrowest gap between a reference row's top two, both over the engine row's largest logit,
// and the near ties the reference took the engine's way.
struct Followed {
  double worst = 0;
  double narrowest = 1e300;
  int ties = 0;
};

// The engine's logit rows held to the reference's rows of `ids` from row `first` on: rows[i]
// (vocab values) is the row whose pick is picks[i]. Every row lies within `bound` of the engine
// row's largest logit from the reference's once the reference takes the engine's side of the
// near ties it meets (follow_engine over all the rows at once: a tie early in a run moves every
// later row); each pick is the reference's largest logit, and the reference's top two lie at
// least ten times the bound apart, so that no difference within the bound could change a pick.
// `row_name(i)` names row i in a failure; the ties taken are printed with the figures.
// `reference` (when given) gets the reference's logits of each row, its near ties taken the
// engine's way.
inline Followed expect_followed(const Forward& f, const std::vector<int32_t>& ids, size_t first,
                                const std::vector<int32_t>& picks,
                                const std::vector<std::vector<float>>& rows, int64_t vocab, double bound,
                                const std::string& what, const std::function<std::string(size_t)>& row_name,
                                std::vector<std::vector<double>>* reference = nullptr) {
  Followed seen;
  if (picks.empty() || rows.size() != picks.size() || ids.size() != first + picks.size()) {
    ADD_FAILURE() << what << ": " << rows.size() << " rows for " << picks.size() << " picks";
    return seen;
  }
  std::vector<double> scales;
  std::vector<float> got;
  for (const std::vector<float>& row : rows) {
    if (static_cast<int64_t>(row.size()) != vocab) {
      ADD_FAILURE() << what << ": a row of " << row.size() << " logits";
      return seen;
    }
    double top = 0;
    for (const float v : row) top = std::max(top, std::fabs(static_cast<double>(v)));
    scales.push_back(top > 0 ? top : 1.0);
    for (const float v : row) got.push_back(static_cast<float>(v / scales.back()));
  }
  FollowedRows oracle(f, ids, first, scales, vocab);
  const std::function<std::vector<double>(FollowedRows&)> run = [](FollowedRows& o) { return o.run(); };
  const std::vector<double> ref = follow_engine(oracle, run, got.data(), bound, &seen.ties, true);
  for (size_t i = 0; i < picks.size(); ++i) {
    const double* r = ref.data() + i * static_cast<size_t>(vocab);
    const float* e = got.data() + i * static_cast<size_t>(vocab);
    double worst = 0;
    for (int64_t v = 0; v < vocab; ++v) worst = std::max(worst, std::fabs(e[v] - r[v]));
    const auto [best, second] = top_two(r, vocab);
    seen.worst = std::max(seen.worst, worst);
    seen.narrowest = std::min(seen.narrowest, r[best] - r[second]);
    const std::string row = what + ", " + row_name(i) + " (pick " + std::to_string(picks[i]) + ", the reference's " +
                            std::to_string(best) + " then " + std::to_string(second) + ")";
    EXPECT_LE(worst, bound) << row;
    EXPECT_EQ(picks[i], best) << row;
    EXPECT_GE(r[best] - r[second], 10 * bound) << row;
    if (reference != nullptr) {
      std::vector<double>& out = reference->emplace_back(r, r + vocab);
      for (double& v : out) v *= scales[i];
    }
  }
  std::printf("%s: %zu rows within %.2g of the largest logit (bound %.2g), top two at least %.3g apart, "
              "%d near ties taken the engine's way\n",
              what.c_str(), picks.size(), seen.worst, bound, seen.narrowest, seen.ties);
  return seen;
}

// The engine's logit rows of a greedy run held to the reference teacher-forced by the run's
// ids (expect_followed): rows[i] is the row whose pick is picks[i], read after the prompt and
// picks[0 .. i).
inline Followed expect_followed_rows(const Forward& f, const std::vector<int32_t>& prompt,
                                     const std::vector<int32_t>& picks,
                                     const std::vector<std::vector<float>>& rows, int64_t vocab, double bound,
                                     const std::string& what,
                                     std::vector<std::vector<double>>* reference = nullptr) {
  std::vector<int32_t> ids = prompt;
  if (!picks.empty()) ids.insert(ids.end(), picks.begin(), picks.end() - 1);
  return expect_followed(
      f, ids, prompt.size() - 1, picks, rows, vocab, bound, what,
      [](size_t i) { return "row " + std::to_string(i); }, reference);
}

// The engine's rows of first tokens, each read from the zero state (expect_followed over one
// reference pass of them as independent rows): rows[i] is the row after firsts[i], its pick
// picks[i].
inline Followed expect_followed_first_rows(const Forward& f, const std::vector<int32_t>& firsts,
                                           const std::vector<int32_t>& picks,
                                           const std::vector<std::vector<float>>& rows, int64_t vocab,
                                           double bound, const std::string& what,
                                           std::vector<std::vector<double>>* reference = nullptr) {
  f.independent_rows(true);
  const Followed seen = expect_followed(
      f, firsts, 0, picks, rows, vocab, bound, what,
      [&](size_t i) { return "the row after " + std::to_string(firsts.at(i)); }, reference);
  f.independent_rows(false);
  return seen;
}

}  // namespace trevik::test::qwen4exp_ref
