// A served draw's log-probability line held to a reference's logits of the same draw.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace trevik::test {

// The largest |value| of a row of logits: the scale the families' bounds are stated against.
inline double largest_magnitude(const std::vector<double>& l) {
  double scale = 0;
  for (double v : l) scale = std::max(scale, std::fabs(v));
  return scale;
}

// How far a row's largest logit stands above its second largest (0 for a row of fewer than two).
inline double top_two_gap(const std::vector<double>& l) {
  if (l.size() < 2) return 0;
  std::vector<double> sorted = l;
  std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<double>());
  return sorted[0] - sorted[1];
}

// `words` is a draw's log-probability line of a request with logprobs=2 ("id logprob id1:logprob1
// id2:logprob2", the words after "P" or "BP slot"), `l` the reference's logits of that draw. The id
// is `want` and the first alternative; the printed log-probabilities, and the lead of the first
// over the second, lie within `bound` of the reference's log-softmax of the same ids (a
// log-probability is its logit less the log of the sum of exponentials, which moves by no more
// than the largest logit does; callers state their bound's reason, the six printed decimals
// included); the reference's top two stand at least `lead` apart. Returns the larger of the two
// log-probabilities' differences from the reference's.
inline double expect_served_logprobs(const std::string& words, const std::vector<double>& l, int32_t want,
                                     double bound, double lead = 0) {
  SCOPED_TRACE(words);
  int32_t id = -1, first = -1, second = -1;
  double lp = 0, lp1 = 0, lp2 = 0;
  EXPECT_EQ(std::sscanf(words.c_str(), "%d %lf %d:%lf %d:%lf", &id, &lp, &first, &lp1, &second, &lp2), 6);
  const auto in_row = [&](int32_t v) { return v >= 0 && v < static_cast<int32_t>(l.size()); };
  if (l.empty() || !in_row(second) || !in_row(want)) {
    ADD_FAILURE() << "the line's ids lie outside the reference's " << l.size() << " logits";
    return INFINITY;
  }
  const double top = *std::max_element(l.begin(), l.end());
  double sum = 0;
  for (double v : l) sum += std::exp(v - top);
  const double lse = top + std::log(sum);
  const double want_lp = l[static_cast<size_t>(want)] - lse, second_lp = l[static_cast<size_t>(second)] - lse;
  EXPECT_EQ(id, want);
  EXPECT_EQ(first, want);
  EXPECT_EQ(lp1, lp);
  EXPECT_NE(second, want);
  EXPECT_LE(lp2, lp);
  EXPECT_NEAR(lp, want_lp, bound);
  EXPECT_NEAR(lp2, second_lp, bound);
  EXPECT_NEAR(lp - lp2, l[static_cast<size_t>(want)] - l[static_cast<size_t>(second)], bound);
  if (l.size() > 1) {
    EXPECT_GE(top_two_gap(l), lead);
  }
  return std::max(std::fabs(lp - want_lp), std::fabs(lp2 - second_lp));
}

}  // namespace trevik::test
