// A prompt read split over cards: the tier card's arena layout, the split rule and its text, the
// split plan's decisions and lines, where the draft layer's rows are kept in the hand-off
// buffers, and the queued second-card takes a loan of the second card's slots makes stale.
#include "models/qwen4exp/serve/engine/prompt_split.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "core/pool_rate_model.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/split_rules.h"

namespace q4 = trevik::models::qwen4exp;
namespace qs = trevik::models::qwen4exp::serve;

namespace {

// A 10 MiB arena at 1 MiB: its end is 11534336 and a tenth of it ends at 2097152.
constexpr uint64_t kBase = 1048576;
constexpr uint64_t kArena = 10485760;

struct LayoutCase {
  const char* what;
  uint64_t top, state, buffers;
  uint64_t weights_at, state_at, buffers_at;
  bool room;
};

TEST(TierCardLayout, WeightsStateAndBuffersFromTheTopDown) {
  // Expected addresses worked by hand: each start is (the one above - its bytes) rounded down
  // to a multiple of 256.
  const LayoutCase cases[] = {
      {"each part aligned down", 1000, 5000, 8000000, 11533312, 11528192, 3528192, true},
      {"nothing to place", 0, 0, 0, 11534336, 11534336, 11534336, true},
      // 11528192 - 9431040 = 2097152: the buffers start exactly at the arena's first tenth.
      {"buffers at the tenth", 1000, 5000, 9431040, 11533312, 11528192, 2097152, true},
      {"one byte more", 1000, 5000, 9431041, 11533312, 11528192, 2096896, false},
      {"weights above the arena", kArena + 1, 0, 0, 0, 0, 0, false},
      {"state below the base", 1000, 11533312 - kBase + 1, 0, 11533312, 0, 0, false},
      {"buffers below the base", 1000, 5000, 11528192 - kBase + 1, 11533312, 11528192, 0, false},
      {"sizes that would wrap", UINT64_MAX, UINT64_MAX, UINT64_MAX, 0, 0, 0, false},
  };
  for (const LayoutCase& c : cases) {
    const qs::TierCardLayout l = qs::tier_card_layout(kBase, kArena, c.top, c.state, c.buffers);
    EXPECT_EQ(l.weights, c.weights_at) << c.what;
    EXPECT_EQ(l.state, c.state_at) << c.what;
    EXPECT_EQ(l.buffers, c.buffers_at) << c.what;
    EXPECT_EQ(l.room, c.room) << c.what;
  }
  EXPECT_FALSE(qs::tier_card_layout(kBase, 0, 0, 0, 0).room);
  EXPECT_FALSE(qs::tier_card_layout(UINT64_MAX - 10, 100, 0, 0, 0).room);
}

TEST(TierCardLayout, ReadsTheCardsArena) {
  trevik::core::ExpertCache cache;
  std::string error;
  ASSERT_TRUE(cache.create(40, 2, 20, 4096, error)) << error;
  const uint64_t base = reinterpret_cast<uint64_t>(cache.base);
  const uint64_t bytes = static_cast<uint64_t>(cache.arena_bytes());
  ASSERT_GE(bytes, 40u * 4096u);
  const qs::TierCardLayout l = qs::tier_card_layout(cache, 4096, 8192, 4096);
  const qs::TierCardLayout raw = qs::tier_card_layout(base, bytes, 4096, 8192, 4096);
  EXPECT_TRUE(l.room);
  EXPECT_EQ(l.weights, raw.weights);
  EXPECT_EQ(l.state, raw.state);
  EXPECT_EQ(l.buffers, raw.buffers);
  EXPECT_LE(l.weights + 4096, base + bytes);
  // The buffers may not reach into the arena's first tenth.
  EXPECT_FALSE(qs::tier_card_layout(cache, 0, 0, bytes - bytes / 10 + 256).room);
  trevik::core::ExpertCache none;
  EXPECT_FALSE(qs::tier_card_layout(none, 0, 0, 0).room);
}

struct RuleCase {
  const char* what;
  int64_t a, r, c;
  q4::SplitRuleInputs in;
  int64_t chunk, first;
  std::string reason;
};

q4::SplitRuleInputs rule(int64_t limit, int64_t minimum) {
  q4::SplitRuleInputs in;
  in.limit = limit;
  in.minimum = minimum;
  return in;
}
q4::SplitRuleInputs with(q4::SplitRuleInputs in, int64_t cap, int64_t tier, int64_t window, int64_t handoff_window) {
  in.chunk_cap = cap;
  in.tier_rows = tier;
  in.draft_window = window;
  in.handoff_window = handoff_window;
  return in;
}

TEST(SplitRule, ChunksAndTheReasonsForReadingOnTheMainCard) {
  // 1000 tokens under a 512 limit come in chunks of 512 (two even pieces of 500, rounded up to a
  // 256 block); under a 256 cap in 256, 256, 256, 232: the stages run the first three and the
  // hand-off buffers hold the rows of the two before the last (512) beside their spare rows.
  const q4::SplitRuleInputs base = rule(512, 256);
  const RuleCase cases[] = {
      {"one chunk covers the read", 0, 400, 400, base, 0, 0, ""},
      {"two chunks", 0, 1000, 1000, base, 512, 0, ""},
      {"from a later start", 3000, 4000, 4000, base, 512, 0, ""},
      {"below the minimum", 0, 1000, 1000, rule(512, 4096), 0, 0, "chunks of 512 tokens, below the 4096 minimum"},
      {"the tier card computes the rows", 0, 1000, 1000, with(base, 0, 512, 0, 0), 0, 0,
       "chunks of 512 tokens: CUDA0 alone reads them with the tier card computing its experts' rows (up to 512 "
       "tokens)"},
      {"tier rows below the chunk", 0, 1000, 1000, with(base, 0, 511, 0, 0), 512, 0, ""},
      {"the split's cap", 0, 1000, 1000, with(base, 256, 0, 0, 0), 256, 0, ""},
      // The window reaches back to 1000 - 200 = 800, after the stages' end at 768: no rows back.
      {"a window inside the kept chunk", 0, 1000, 1000, with(base, 256, 0, 200, 0), 256, 0, ""},
      // From 100: 668 rows back, 512 held.
      {"a window past the buffers", 0, 1000, 1000, with(base, 256, 0, 900, 0), 0, 0,
       "chunks of 256 tokens: the draft layer's window needs 668 rows back, the hand-off buffers hold 512"},
      // Hand-off rows ceil(668 / 2) = 334: 2 x 78 spare rows more, 668 held.
      {"spare rows just enough", 0, 1000, 1000, with(base, 256, 0, 900, 668), 256, 0, ""},
      {"spare rows one short", 0, 1000, 1000, with(base, 256, 0, 900, 666), 0, 0,
       "chunks of 256 tokens: the draft layer's window needs 668 rows back, the hand-off buffers hold 666"},
      {"every cell", 0, 1000, 1000, with(base, 256, 0, q4::kEveryCellWindow, 0), 0, 0,
       "the draft layer attends to every cell"},
      // Two chunks (512, 488 of 1000 under 512 uncapped): the one before the last is held whole.
      {"two chunks hold the first", 0, 1000, 1000, with(base, 0, 0, q4::kEveryCellWindow, 0), 512, 0, ""},
  };
  for (const RuleCase& c : cases) {
    const q4::SplitPart p = q4::split_part(c.a, c.r, c.c, c.in);
    EXPECT_EQ(p.chunk, c.chunk) << c.what;
    EXPECT_EQ(p.first, c.first) << c.what;
    EXPECT_EQ(p.reason, c.reason) << c.what;
  }
}

TEST(SplitRule, TextNamesEachStagesLayersAndCard) {
  EXPECT_EQ(q4::split_text(2, {24}, 48, {1}), "layers 24-47 on CUDA1");
  // Stage i is entry count - 1 - i of the stage list.
  EXPECT_EQ(q4::split_text(3, {10, 20}, 30, {2, 1}), "layers 10-19 on CUDA1, 20-29 on CUDA2");
  EXPECT_EQ(q4::split_text(3, {10}, 30, {2, 1}), "");
  EXPECT_EQ(q4::split_text(1, {}, 30, {}), "");
}

TEST(SplitRule, TheStartsSplitChunk) {
  struct Case {
    const char* what;
    int64_t limit, planned, room_up_to, floor;
    int64_t chunk;
    bool smaller;
  };
  const Case cases[] = {
      {"the limit fits", 32768, 32768, 1 << 30, q4::kSplitChunkFloor, 32768, false},
      {"the first candidate with room", 32768, 32768, 10000, q4::kSplitChunkFloor, 8192, true},
      {"candidates above the plan are skipped", 32768, 12000, 1 << 30, q4::kSplitChunkFloor, 8192, true},
      {"no room: as planned", 32768, 20000, 1000, q4::kSplitChunkFloor, 20000, false},
      {"a small limit keeps the plan", 4095, 4095, 0, q4::kSplitChunkFloor, 4095, false},
      {"1023 tokens are off", 1023, 1023, 1 << 30, q4::kSplitChunkFloor, 0, false},
      {"1024 tokens are not", 1024, 1024, 1 << 30, q4::kSplitChunkFloor, 1024, false},
      {"a lowered floor", 1023, 300, 1 << 30, 256, 300, false},
  };
  for (const Case& c : cases) {
    bool smaller = !c.smaller;
    const int64_t got =
        q4::split_chunk_at_start(c.limit, c.planned, [&](int64_t chunk) { return chunk <= c.room_up_to; }, smaller,
                                 c.floor);
    EXPECT_EQ(got, c.chunk) << c.what;
    EXPECT_EQ(smaller, c.smaller) << c.what;
  }
}

// Two cards: the main card runs layer 0, the stage card (CUDA1) layer 1; the stages are set up
// for chunks of 512; the room test's arguments are kept.
struct PlanRig {
  qs::SplitSetting s;
  int64_t rule_calls = 0;
  struct Asked {
    int32_t stage;
    int64_t positions, chunk;
    int32_t first, end;
  };
  std::vector<Asked> asked;
  bool room = true;
  q4::SplitPart answer{512, 0, ""};
  PlanRig() {
    s.on = true;
    s.cards = 2;
    s.configured_chunk = 512;
    s.starts = {1};
    s.layer_count = 2;
    s.stage_devices = {1};
    s.rule = [this](int64_t, int64_t) {
      ++rule_calls;
      return answer;
    };
    s.room = [this](int32_t stage, int64_t positions, int64_t chunk, int32_t first, int32_t end) {
      asked.push_back({stage, positions, chunk, first, end});
      return room;
    };
  }
};

TEST(PromptSplitPlan, SplitsAReadAcrossTheStageCard) {
  PlanRig rig;
  std::string said;
  const qs::SplitPlan p = qs::plan_prompt_split(rig.s, 200, 1200, "", &said);
  EXPECT_EQ(p.chunk, 512);
  EXPECT_EQ(p.first_chunk, 0);
  EXPECT_EQ(p.cards, 2);
  EXPECT_EQ(p.starts, std::vector<int32_t>({1}));
  EXPECT_EQ(said, "prompt split: 1000 tokens read across, layers 1-1 on CUDA1");
  ASSERT_EQ(rig.asked.size(), 1u);
  EXPECT_EQ(rig.asked[0].stage, 1);
  EXPECT_EQ(rig.asked[0].positions, 1264);  // the read's end + 64
  EXPECT_EQ(rig.asked[0].chunk, 512);
  EXPECT_EQ(rig.asked[0].first, 1);
  EXPECT_EQ(rig.asked[0].end, 2);
}

TEST(PromptSplitPlan, ReadsOnTheMainCardWithItsReason) {
  const std::string pictures = "the read has pictures or the slot's own position table";
  struct Case {
    const char* what;
    std::string note;
    int64_t tokens;
    q4::SplitPart answer;
    int32_t adaptive;
    bool room;
    std::string said;
  };
  const Case cases[] = {
      {"pictures in a long read", pictures, 1000, {512, 0, ""}, -1, true,
       "prompt split: 1000 tokens read on CUDA0 (the read has pictures or the slot's own position table)"},
      {"pictures in one chunk", pictures, 300, {512, 0, ""}, -1, true, ""},
      {"a chunk above the stages'", "", 1000, {1024, 0, ""}, -1, true,
       "prompt split: 1000 tokens read on CUDA0 (chunks of 1024 tokens, above the stages' 512)"},
      {"the rule's reason", "", 1000, {0, 0, "chunks of 512 tokens, below the 4096 minimum"}, -1, true,
       "prompt split: 1000 tokens read on CUDA0 (chunks of 512 tokens, below the 4096 minimum)"},
      {"one chunk", "", 400, {0, 0, ""}, -1, true, ""},
      {"the stage card is slower", "", 1000, {512, 0, ""}, 2, true,
       "prompt split: 1000 tokens read on CUDA0 (the stage card is slower than CUDA0)"},
      {"no room on the stage card", "", 1000, {512, 0, ""}, -1, false,
       "prompt split: 1000 tokens do not fit CUDA1's slots; read on CUDA0"},
  };
  for (const Case& c : cases) {
    PlanRig rig;
    rig.answer = c.answer;
    rig.room = c.room;
    rig.s.adaptive_start = c.adaptive;
    std::string said;
    const qs::SplitPlan p = qs::plan_prompt_split(rig.s, 0, c.tokens, c.note, &said);
    EXPECT_EQ(p.chunk, 0) << c.what;
    EXPECT_EQ(p.cards, 0) << c.what;
    EXPECT_EQ(said, c.said) << c.what;
    // A read that may not split never asks the rule.
    if (!c.note.empty()) {
      EXPECT_EQ(rig.rule_calls, 0) << c.what;
    }
  }
  PlanRig off;
  off.s.on = false;
  std::string said;
  EXPECT_EQ(qs::plan_prompt_split(off.s, 0, 1000, "", &said).chunk, 0);
  EXPECT_EQ(said, "");
  EXPECT_EQ(off.rule_calls, 0);
  // The adaptive stage start replaces the configured one with two cards.
  PlanRig adaptive;
  adaptive.s.layer_count = 4;
  adaptive.s.starts = {2};
  adaptive.s.adaptive_start = 3;
  const qs::SplitPlan moved = qs::plan_prompt_split(adaptive.s, 0, 1000, "", &said);
  EXPECT_EQ(moved.starts, std::vector<int32_t>({3}));
  EXPECT_EQ(said, "prompt split: 1000 tokens read across, layers 3-3 on CUDA1");
  // Starts that do not fit the cards are not used.
  PlanRig wrong;
  wrong.s.starts = {2};
  EXPECT_EQ(qs::plan_prompt_split(wrong.s, 0, 1000, "", &said).chunk, 0);
  EXPECT_EQ(said, "prompt split: 1000 tokens read on CUDA0 (the stage starts do not match the cards)");
  EXPECT_TRUE(wrong.asked.empty());
}

TEST(PromptSplitPlan, ThreeCardsAskEachStageInTurn) {
  PlanRig rig;
  rig.s.cards = 3;
  rig.s.layer_count = 6;
  rig.s.starts = {2, 4};
  rig.s.stage_devices = {2, 1};
  rig.s.adaptive_start = 5;  // only two cards take the adaptive start
  std::string said;
  const qs::SplitPlan p = qs::plan_prompt_split(rig.s, 0, 1000, "", &said);
  EXPECT_EQ(p.starts, std::vector<int32_t>({2, 4}));
  EXPECT_EQ(said, "prompt split: 1000 tokens read across, layers 2-3 on CUDA1, 4-5 on CUDA2");
  ASSERT_EQ(rig.asked.size(), 2u);
  EXPECT_EQ(rig.asked[0].first, 2);
  EXPECT_EQ(rig.asked[0].end, 4);
  EXPECT_EQ(rig.asked[1].first, 4);
  EXPECT_EQ(rig.asked[1].end, 6);
  // The second stage without room names its card.
  rig.s.room = [](int32_t stage, int64_t, int64_t, int32_t, int32_t) { return stage != 2; };
  EXPECT_EQ(qs::plan_prompt_split(rig.s, 0, 1000, "", &said).chunk, 0);
  EXPECT_EQ(said, "prompt split: 1000 tokens do not fit CUDA2's slots; read on CUDA0");
}

struct Place {
  int64_t position, rows;
  int32_t buffer;
  int64_t row;
};
void expect_places(const std::vector<qs::DraftRowPlace>& got, const std::vector<Place>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].position, want[i].position) << what << " " << i;
    EXPECT_EQ(got[i].rows, want[i].rows) << what << " " << i;
    EXPECT_EQ(got[i].buffer, want[i].buffer) << what << " " << i;
    EXPECT_EQ(got[i].row, want[i].row) << what << " " << i;
  }
}

TEST(DraftRows, KeptInTheHandoffBuffersSpareRowsThenInTheIncomingOnes) {
  // Five chunks of 100 (the last one 50) from position 1000: the stages run the first four; the
  // third-to-last chunk starts at 1200.
  const std::vector<int64_t> chunks = {100, 100, 100, 100, 50};
  std::vector<qs::DraftRowPlace> out;
  std::string error;
  ASSERT_TRUE(qs::place_draft_rows(1000, chunks, 0, 100, 250, out, error)) << error;
  expect_places(out, {{1000, 100, 0, 100}, {1100, 100, 0, 200}, {1200, 100, -1, 0}, {1300, 100, -1, 0}}, "roomy");
  // The first buffer's 150 spare rows hold one chunk: the second goes to the other buffer.
  ASSERT_TRUE(qs::place_draft_rows(1000, chunks, 0, 100, 150, out, error)) << error;
  expect_places(out, {{1000, 100, 0, 100}, {1100, 100, 1, 100}, {1200, 100, -1, 0}, {1300, 100, -1, 0}}, "second");
  // Rows from 1150 on only.
  ASSERT_TRUE(qs::place_draft_rows(1000, chunks, 1150, 100, 60, out, error)) << error;
  expect_places(out, {{1150, 50, 0, 100}, {1200, 100, -1, 0}, {1300, 100, -1, 0}}, "from 1150");
  ASSERT_TRUE(qs::place_draft_rows(1000, chunks, 1250, 100, 0, out, error)) << error;
  expect_places(out, {{1250, 50, -1, 50}, {1300, 100, -1, 0}}, "from 1250");
  // Fewer than three chunks: every row stays in the incoming buffer.
  ASSERT_TRUE(qs::place_draft_rows(0, {100, 40}, 0, 100, 0, out, error)) << error;
  expect_places(out, {{0, 100, -1, 0}}, "two chunks");
}

TEST(DraftRows, BothHandoffBuffersFullFailsWithItsText) {
  const std::vector<int64_t> chunks = {100, 100, 100, 100, 100, 50};
  std::vector<qs::DraftRowPlace> out;
  std::string error;
  // Three chunks before the third-to-last, two buffers of 100 spare rows.
  EXPECT_FALSE(qs::place_draft_rows(0, chunks, 0, 100, 100, out, error));
  EXPECT_EQ(error, "prompt split: the draft layer's rows do not fit the hand-off buffers");
  EXPECT_TRUE(out.empty());
  error.clear();
  EXPECT_FALSE(qs::place_draft_rows(0, chunks, 0, 100, 0, out, error));
  EXPECT_EQ(error, "prompt split: the draft layer's rows do not fit the hand-off buffers");
  // Rows from the third chunk on leave only one chunk for the buffers.
  error.clear();
  EXPECT_TRUE(qs::place_draft_rows(0, chunks, 200, 100, 100, out, error)) << error;
  EXPECT_EQ(out.front().buffer, 0);
}

TEST(PeerMoves, ALoanDropsTheQueuedTakesIntoItsSlots) {
  using Take = qs::QfnEngine::PeerTake;
  const std::vector<Take> queued = {{5, 1, 10}, {6, 2, 11}, {7, 3, 12}, {5, 4, 13}};
  // The loan takes second-card slots 5 and 6; expert 11 has main-card slot 3.
  const std::vector<std::pair<int32_t, int32_t>> lent = {{1, 5}, {2, 6}};
  std::vector<int32_t> vram_slot_of(20, -1);
  vram_slot_of[11] = 3;
  std::vector<Take> pending = queued;
  EXPECT_EQ(qs::drop_lent_peer_takes(pending, lent, &vram_slot_of), 2);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].expert, 11);
  EXPECT_EQ(pending[1].expert, 12);
  // Without a residency table no expert is on the main card.
  pending = queued;
  EXPECT_EQ(qs::drop_lent_peer_takes(pending, lent, nullptr), 3);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].slot, 7);
  pending = queued;
  EXPECT_EQ(qs::drop_lent_peer_takes(pending, {}, &vram_slot_of), 0);
  EXPECT_EQ(pending.size(), queued.size());
}

TEST(StageStart, ThePipelineModelsTotal) {
  // 4 layers, 2 on the stage, 2 chunks: the main card's chunks take 2 ms, the stage's 6 ms; the
  // stage ends its second chunk at max(4, 8) + 6 = 14, and the kept chunk's two stage layers on the
  // main card add 2.
  EXPECT_DOUBLE_EQ(trevik::core::pool_rate_model::predict(4, 2, 2, 1.0, 3.0), 16.0);
  // Without a stage the main card reads the 3 chunks through all 4 layers.
  EXPECT_DOUBLE_EQ(trevik::core::pool_rate_model::predict(4, 0, 2, 1.0, 3.0), 12.0);
}

TEST(StageStart, MovesOnlyForAClearGainAfterEnoughChunks) {
  using Model = trevik::core::pool_rate_model;
  const auto model = [](int32_t current) {
    Model m;
    m.layers = 8;
    m.least_start = 1;
    m.current = current;
    m.enabled = true;
    return m;
  };
  // A read measured on a main card of 10 ms and a stage of `stage` ms per layer and chunk, the
  // stage from layer 4.
  const auto read = [](Model& m, int64_t chunks, double stage) {
    const double total = Model::predict(8, 4, chunks, 10.0, stage);
    return m.update(4, chunks, total, stage * static_cast<double>(chunks) * 4);
  };
  Model few = model(4);
  EXPECT_FALSE(read(few, 3, 1.0)) << "one stage and fewer than four chunks";
  EXPECT_EQ(few.current, 4);
  Model off = model(4);
  off.enabled = false;
  EXPECT_FALSE(read(off, 8, 1.0));
  EXPECT_EQ(off.current, 4);
  // A fast stage takes every layer it may: the main card keeps layer 0.
  Model fast = model(4);
  EXPECT_TRUE(read(fast, 8, 1.0));
  EXPECT_EQ(fast.current, 1);
  // The least start holds it back.
  Model held = model(4);
  held.least_start = 3;
  EXPECT_TRUE(read(held, 8, 1.0));
  EXPECT_EQ(held.current, 3);
  // A slow stage is switched off: the start goes to the layer count.
  Model slow = model(4);
  EXPECT_TRUE(read(slow, 8, 100.0));
  EXPECT_EQ(slow.current, 8);
  // Already at the best start: nothing moves.
  Model best = model(1);
  EXPECT_FALSE(read(best, 8, 1.0));
  EXPECT_EQ(best.current, 1);
  // Times that are not positive change nothing.
  Model zero = model(4);
  EXPECT_FALSE(zero.update(4, 8, 0.0, 10.0));
  EXPECT_FALSE(zero.update(4, 8, 100.0, 0.0));
  EXPECT_EQ(zero.current, 4);
}

}  // namespace
