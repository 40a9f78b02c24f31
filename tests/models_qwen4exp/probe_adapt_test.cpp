// The settings of "PROBE adapt" and "PROBE set", the copies that restore a wanted expert
// placement in a card's slots, and the slot-size check.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/qwen4exp/serve/probe_adapt.h"

namespace trevik::test {
namespace {

namespace qs = models::qwen4exp::serve;

TEST(ProbeAdapt, Settings) {
  struct Case {
    const char* line;
    bool ok;
    const char* error;
    int32_t every = 0, swaps = 0;
    float decay = 0.0f;
    const char* profile = "";
  };
  // The run's values: every 4, swaps 8, decay 0.9.
  const Case cases[] = {
      {"PROBE adapt", true, "", 4, 8, 0.9f, ""},
      {"PROBE adapt every=3 every=5 swaps=2 decay=0.5 profile=/tmp/p.txt", true, "", 5, 2, 0.5f, "/tmp/p.txt"},
      {"PROBE adapt swaps=0", false, "PROBE adapt: every and swaps must be at least 1, decay between 0 and 1"},
      {"PROBE adapt decay=1", false, "PROBE adapt: every and swaps must be at least 1, decay between 0 and 1"},
      {"PROBE adapt decay=0", false, "PROBE adapt: every and swaps must be at least 1, decay between 0 and 1"},
      {"PROBE adapt foo", false, "PROBE adapt: bad setting foo"},
      {"PROBE adapt every=", false, "PROBE adapt: bad setting every="},
      {"PROBE adapt every=2x", false, "PROBE adapt: bad setting every=2x"},
      {"PROBE adapt every=99999999999", false, "PROBE adapt: bad setting every=99999999999"},
      {"PROBE adapt workers=2", false, "PROBE adapt: bad setting workers=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    qs::ProbeAdaptSettings s{4, 8, 0.9f, ""};
    std::string error;
    ASSERT_EQ(qs::read_probe_adapt(c.line, s, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    EXPECT_EQ(s.every, c.every);
    EXPECT_EQ(s.swaps, c.swaps);
    EXPECT_EQ(s.decay, c.decay);
    EXPECT_EQ(s.profile, c.profile);
  }
}

TEST(ProbeAdapt, SetTakesOnlyAShareInRange) {
  struct Case {
    const char* line;
    const char* error;
    std::vector<double> applied;
  };
  const Case cases[] = {
      {"PROBE set share=0", "", {0.0}},
      {"PROBE set share=0.25 share=1", "", {0.25, 1.0}},
      {"PROBE set share=1.5", "PROBE: bad setting share=1.5", {}},
      {"PROBE set share=0.5 share=-0.1", "PROBE: bad setting share=-0.1", {0.5}},
      {"PROBE set share", "PROBE: bad setting share", {}},
      {"PROBE set share=", "PROBE: bad setting share=", {}},
      {"PROBE set depth=2", "PROBE: bad setting depth=2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<double> applied;
    EXPECT_EQ(qs::read_probe_set(c.line, [&](double v) { applied.push_back(v); }), c.error);
    EXPECT_EQ(applied, c.applied);
  }
}

std::vector<std::pair<int32_t, int32_t>> words(const std::vector<uint64_t>& out) {
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (uint64_t w : out) pairs.emplace_back(static_cast<int32_t>(w & 0xFFFFFFFFu), static_cast<int32_t>(w >> 32));
  return pairs;
}

// Four slots, eight experts.
TEST(ProbeAdapt, RestoreAssignments) {
  const auto any = [](int32_t, int32_t) { return true; };
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> wanted;  // (slot, expert)
    std::vector<int32_t> occupants;                   // per slot
    std::vector<std::pair<int32_t, int32_t>> copies;  // (slot, expert)
  };
  const Case cases[] = {
      {"the placement as it is: no copy", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {0, 1, 2, 3}, {}},
      {"wanted experts into their own slots", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {4, 5, 2, 3}, {{0, 0}, {1, 1}}},
      // Expert 1 sits in slot 3 (wanted for slot 1): it stays, no copy; slot 1 goes to the
      // homeless expert 3, whose own slot is taken by expert 1.
      {"a wanted expert in another slot stays there", {{0, 0}, {1, 1}, {3, 3}}, {0, 5, 6, 1}, {{1, 3}}},
      // Slot 9 is outside the card: expert 2 is homeless and takes the first free slot.
      {"a pair outside the card's slots", {{9, 2}, {0, 0}}, {7, 0, 6, 5}, {{0, 2}}},
      {"no free slot left", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {0, 4}}, {5, 6, 7, 3}, {{0, 0}, {1, 1}, {2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> table(8, -1);
    for (size_t s = 0; s < c.occupants.size(); ++s)
      if (c.occupants[s] >= 0) table[static_cast<size_t>(c.occupants[s])] = static_cast<int32_t>(s);
    std::vector<uint64_t> out;
    qs::restore_assignments(c.wanted, table, c.occupants, out, any);
    EXPECT_EQ(words(out), c.copies);
  }
  // A homeless expert (its slot holds the wanted expert 6) skips the free slots it does not fit.
  std::vector<int32_t> table(8, -1);
  table[6] = 2;
  std::vector<uint64_t> out;
  qs::restore_assignments({{2, 1}, {2, 6}, {0, 0}}, table, {-1, -1, 6, -1}, out,
                          [](int32_t slot, int32_t) { return slot == 3; });
  EXPECT_EQ(words(out), (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {3, 1}}));
}

TEST(ProbeAdapt, SlotFits) {
  const std::vector<uint64_t> offsets = {0, 100, 356, 400};
  EXPECT_TRUE(qs::slot_fits({}, 7, 1u << 30));  // uniform slots
  EXPECT_TRUE(qs::slot_fits(offsets, 0, 100));
  EXPECT_FALSE(qs::slot_fits(offsets, 0, 101));
  EXPECT_TRUE(qs::slot_fits(offsets, 1, 256));
  EXPECT_FALSE(qs::slot_fits(offsets, 2, 45));
  EXPECT_FALSE(qs::slot_fits(offsets, 3, 1));   // past the last slot
  EXPECT_FALSE(qs::slot_fits(offsets, -1, 1));
}

}  // namespace
}  // namespace trevik::test
