// follow_engine's search by squared differences: a row that only two of its near ties taken
// together bring to the engine's logits (each alone leaves the largest difference where it was).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "tests/support/follow_engine.h"

namespace trevik::test {
namespace {

// A reference of two near ties over five logits: taking either one moves the first four
// logits halfway to the engine's and the fifth as far away; both together land on the engine's.
struct TwoTies {
  std::vector<NearTie> ties;
  std::vector<int64_t> flips;
  const std::vector<NearTie>& near_ties() const { return ties; }
  void flip(int64_t index) {
    if (std::find(flips.begin(), flips.end(), index) == flips.end()) flips.push_back(index);
  }
  int64_t flipped() const { return static_cast<int64_t>(flips.size()); }
  int64_t flip_index(int64_t k) const { return flips.at(static_cast<size_t>(k)); }
  std::vector<double> step() {
    ties = {{0, 1e-7, 0}, {1, 2e-7, 0}};
    const int taken = static_cast<int>(flips.size());
    const double lone = taken == 1 ? 2.0 : 0.0;
    return {1.0 * taken, 1.0 * taken, 1.0 * taken, 1.0 * taken, lone};
  }
};

TEST(FollowEngine, SquaredDifferencesTakeTiesThatOnlyTogetherBringTheRowBack) {
  const float got[5] = {2, 2, 2, 2, 0};
  const std::function<std::vector<double>(TwoTies&)> run = [](TwoTies& o) { return o.step(); };
  struct Case {
    bool squares;
    double largest;  // the largest difference left
    int taken;
  };
  for (const Case c : {Case{false, 2.0, 0}, Case{true, 0.0, 2}}) {
    TwoTies oracle;
    int taken = 0;
    const std::vector<double> l = follow_engine<TwoTies>(oracle, run, got, 1e-3, &taken, c.squares);
    double largest = 0;
    for (size_t i = 0; i < l.size(); ++i) largest = std::max(largest, std::fabs(l[i] - got[i]));
    EXPECT_EQ(largest, c.largest) << c.squares;
    EXPECT_EQ(taken, c.taken) << c.squares;
    EXPECT_EQ(oracle.flipped(), c.taken) << c.squares;
  }
}

}  // namespace
}  // namespace trevik::test
