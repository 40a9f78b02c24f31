#pragma once

// The generated ids of a `trevik generate` run held to the reference forward pass: the ids read
// from the run's "output  :" line, and each checked against the reference's logits teacher-forced
// by the prompt and the ids before it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// `id` is the largest of the reference's logits `row` (vocab values), or one of its two largest
// where they lie within `tie` of each other; `what` names the id in the failure.
inline void expect_reference_id(const double* row, int64_t vocab, int64_t id, double tie, const std::string& what) {
  int best = 0, second = 1;
  if (row[1] > row[0]) std::swap(best, second);
  for (int v = 2; v < vocab; ++v) {
    if (row[v] > row[best]) {
      second = best;
      best = v;
    } else if (row[v] > row[second]) {
      second = v;
    }
  }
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

}  // namespace trevik::test::qwen4exp_ref
