// The cache tail's move plan on small layers: which tail experts count, which move, into whose
// slots, in what order, and when the pairing ends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "models/qwen4exp/serve/tail_moves.h"

namespace trevik::test {
namespace {

namespace qs = models::qwen4exp::serve;

struct Layer {
  std::vector<float> scores;
  std::vector<int32_t> slots;
  std::vector<uint8_t> ram;
  std::vector<uint8_t> marked;  // empty: no marked list
  int64_t tail = 0;
};

struct Planned {
  int64_t routed = 0;
  std::vector<qs::TailMove> moves;
};

Planned plan(const Layer& l) {
  Planned p;
  p.routed = qs::tail_move_plan(l.scores.data(), l.slots.data(), l.ram.data(), l.marked.empty() ? nullptr : l.marked.data(),
                                static_cast<int64_t>(l.scores.size()), l.tail, p.moves);
  return p;
}

std::vector<std::vector<int32_t>> fields(const std::vector<qs::TailMove>& moves) {
  std::vector<std::vector<int32_t>> out;
  for (const qs::TailMove& m : moves) out.push_back({m.tail_expert, m.target_expert, m.tail_slot, m.target_slot, m.from_ram});
  return out;
}

TEST(TailMoves, PlanCases) {
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    Layer layer;
    int64_t routed;
    std::vector<std::vector<int32_t>> moves;
  };
  const Case cases[] = {
      // Tail from slot 4: experts 4 (score 5) and 5 (score 0) sit in the tail; 5 is not routed.
      {"a tail expert of score 0 is neither counted nor moved",
       {{1, 2, 3, 0, 5, 0}, {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1}, {}, 4},
       1,
       {{4, 3, 4, 3, 0}}},
      // Targets 0 and 1 share the lowest score: the higher slot (expert 1, slot 3) goes first.
      {"equal target scores take the higher slot first",
       {{1, 1, 9, 8, 7}, {2, 3, 0, 4, 5}, {1, 1, 1, 1, 1}, {}, 4},
       2,
       {{3, 1, 4, 3, 0}, {4, 0, 5, 2, 0}}},
      // Expert 3 is marked and has no RAM copy: counted, not moved; expert 4 is marked with a
      // RAM copy and moves from RAM into the coldest lower slot (expert 2, score 0).
      {"a marked tail expert without a RAM copy is counted but not moved",
       {{1, 2, 0, 9, 6}, {0, 1, 2, 5, 4}, {1, 1, 1, 0, 1}, {0, 0, 0, 1, 1}, 4},
       2,
       {{4, 2, 4, 2, 1}}},
      // Mover 3 (score 2) and target 0 (score 2): equal scores end the pairing.
      {"equal mover and target scores end the pairing",
       {{2, 3, 5, 2, 7}, {0, 1, 2, 3, 4}, {1, 1, 1, 1, 1}, {}, 3},
       2,
       {{4, 0, 4, 0, 0}}},
      // Lower experts without a RAM copy or without a slot are no targets.
      {"no target without a RAM copy",
       {{1, 1, 5}, {0, -1, 2}, {0, 1, 1}, {}, 2},
       1,
       {}},
      // A NaN score counts as routed; it sorts last and does not end the others' pairing.
      {"a NaN mover is counted and sorts last",
       {{1, 2, nan, 5}, {0, 1, 2, 3}, {1, 1, 1, 1}, {}, 2},
       2,
       {{3, 0, 3, 0, 0}}},
      // Nothing in the tail.
      {"an empty tail", {{1, 2}, {0, 1}, {1, 1}, {}, 2}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Planned p = plan(c.layer);
    EXPECT_EQ(p.routed, c.routed);
    EXPECT_EQ(fields(p.moves), c.moves);
  }
}

// Moves are appended to what the list holds.
TEST(TailMoves, MovesAreAppended) {
  std::vector<qs::TailMove> moves(1);
  const std::vector<float> scores = {1, 4};
  const std::vector<int32_t> slots = {0, 1};
  const std::vector<uint8_t> ram = {1, 1};
  EXPECT_EQ(qs::tail_move_plan(scores.data(), slots.data(), ram.data(), nullptr, 2, 1, moves), 1);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].tail_expert, 1);
  EXPECT_EQ(moves[1].target_slot, 0);
}

}  // namespace
}  // namespace trevik::test
