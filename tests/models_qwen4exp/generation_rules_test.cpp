// The rules the one-shot run and the serve engine share: prompt chunks, the chunk list, the
// clamp, the draft-chance tables, the draft-confidence scale, the window length under the
// context limit and the oracle's id check.
#include "models/qwen4exp/generation_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace q4 = trevik::models::qwen4exp;

namespace {

struct ChunkCase {
  int64_t n, b;
  bool allowed;
  int64_t chunk, first;
};

TEST(PromptChunk, EvenPiecesOfWholeBlocksAndTheLongFirstChunk) {
  const ChunkCase cases[] = {
      {20000, 16384, false, 10240, 0},   // two pieces of 10000, rounded to 10240
      {50000, 20000, true, 16896, 16384},  // the rest's two pieces of 16808 round to 16896
      {50000, 20000, false, 16896, 0},   // three pieces of 16667 round to 16896, no first chunk
      {40000, 20000, true, 20000, 0},    // the rest's pieces (12032) stay below 16385
      {1000, 16384, true, 1024, 0},      // one chunk: the prompt rounded up
      {16384, 16384, true, 16384, 0},
      {16385, 16384, false, 8448, 0},    // two pieces of 8193
      {0, 16384, true, 0, 0},
      {1000, 0, true, 0, 0},
  };
  for (const ChunkCase& c : cases) {
    const q4::PromptChunk got = q4::prompt_chunk_for(c.n, c.b, c.allowed);
    EXPECT_EQ(got.chunk, c.chunk) << c.n << " under " << c.b;
    EXPECT_EQ(got.first, c.first) << c.n << " under " << c.b;
  }
}

TEST(PromptChunk, ChunkListsAndTheClamp) {
  EXPECT_EQ(q4::chunk_list(50000, 16896, 16384), (std::vector<int64_t>{16384, 16896, 16720}));
  EXPECT_EQ(q4::chunk_list(1000, 4096, 0), (std::vector<int64_t>{1000}));
  EXPECT_EQ(q4::chunk_list(1000, 256, 0), (std::vector<int64_t>{256, 256, 256, 232}));
  // A first chunk above the others is not taken.
  EXPECT_EQ(q4::chunk_list(1000, 256, 512), (std::vector<int64_t>{256, 256, 256, 232}));
  EXPECT_TRUE(q4::chunk_list(1000, 0, 0).empty());
  EXPECT_TRUE(q4::chunk_list(0, 256, 0).empty());
  EXPECT_EQ(q4::clamp_chunk(300, 1000), 512);
  EXPECT_EQ(q4::clamp_chunk(300, 400), 400);
  EXPECT_EQ(q4::clamp_chunk(0, 100), 0);
  EXPECT_EQ(q4::clamp_chunk(100, 0), 0);
  EXPECT_EQ(q4::clamp_chunk(INT64_MAX - 1, INT64_MAX), INT64_MAX - 1);  // not rounded past the range
}

TEST(DraftChance, BothTablesAtTheirEdges) {
  struct Row {
    double p, mtp, dflash;
  };
  const Row rows[] = {{0.0, 0.12, 0.12},  {0.2999, 0.12, 0.12}, {0.3, 0.26, 0.32}, {0.5, 0.43, 0.5},
                      {0.7, 0.51, 0.64},  {0.8, 0.59, 0.75},    {0.9, 0.66, 0.85}, {0.95, 0.79, 0.93},
                      {0.99, 0.96, 0.99}, {1.0, 0.96, 0.99}};
  for (const Row& r : rows) {
    EXPECT_DOUBLE_EQ(q4::draft_chance(0, r.p), r.mtp) << r.p;
    EXPECT_DOUBLE_EQ(q4::draft_chance(7, r.p), r.mtp) << r.p;  // any mode but 1 reads the MTP table
    EXPECT_DOUBLE_EQ(q4::draft_chance(1, r.p), r.dflash) << r.p;
  }
}

// The scale's figures are single-precision products of the constants: 1e-6 covers their rounding.
constexpr float kScaleTol = 1e-6f;

TEST(CumScale, StartsFromTheRamTierAndFollowsTheAcceptedRatio) {
  EXPECT_NEAR(q4::CumScale::make(0, 1.0, 0.0f).base, 0.35f, kScaleTol);
  EXPECT_NEAR(q4::CumScale::make(0, 1.0, 2.3f).base, 0.35f * 1.25f, kScaleTol);  // (2.3 - 1.1) / 2.4 = 0.5
  EXPECT_NEAR(q4::CumScale::make(0, 2.0, 9.0f).scale, 2.0f * 0.35f * 1.5f, kScaleTol);

  // Drafts of 0.96 and 0.4: chances 0.79 and 0.26, expected 0.79 + 0.79 x 0.26 = 0.9954.
  const float probs[] = {0.96f, 0.4f};
  q4::CumScale both = q4::CumScale::make(0, 1.0, 0.0f);
  both.update(probs, 2, 2, 1.0, 0.0f);
  EXPECT_NEAR(both.expected, 0.9954, 1e-12);
  EXPECT_DOUBLE_EQ(both.accepted, 2.0);
  EXPECT_NEAR(both.scale, 0.25f, kScaleTol);  // ratio above 1.1: the low scale

  q4::CumScale one = q4::CumScale::make(0, 1.0, 0.0f);
  one.update(probs, 2, 1, 1.0, 0.0f);
  const double f = (1.0 / 0.9954 - 0.9) / 0.2;
  EXPECT_NEAR(one.scale, (0.25 - 0.35) * f + 0.35, kScaleTol);

  q4::CumScale none = q4::CumScale::make(0, 1.0, 0.0f);
  none.update(probs, 2, 0, 1.0, 0.0f);
  EXPECT_NEAR(none.scale, 0.35f, kScaleTol);  // ratio 0: the base

  // A second window decays both sums by 0.97.
  both.update(probs, 2, 0, 1.0, 0.0f);
  EXPECT_NEAR(both.accepted, 2.0 * 0.97, 1e-12);
  EXPECT_NEAR(both.expected, 0.9954 * 1.97, 1e-12);
}

TEST(CumScale, FewExpectedDraftsMoveTheSumsButNotTheScale) {
  const float probs[] = {0.2f};
  q4::CumScale s = q4::CumScale::make(0, 1.0, 0.0f);
  s.update(probs, 1, 1, 1.0, 0.0f);
  EXPECT_NEAR(s.expected, 0.12, 1e-12);
  EXPECT_DOUBLE_EQ(s.accepted, 1.0);
  EXPECT_EQ(s.scale, s.base);
  s.update(probs, 0, 0, 1.0, 0.0f);  // nothing drafted: nothing changes
  EXPECT_NEAR(s.expected, 0.12, 1e-12);
}

TEST(CumScale, WindowLengthFromTheJointChance) {
  const float probs[] = {0.99f, 0.96f, 0.2f, 0.99f};
  const q4::CumScale s = q4::CumScale::make(0, 1.0, 0.0f);  // 0.35
  // Joint chances 0.96, 0.7584, 0.091: the third draft falls below the scale.
  EXPECT_EQ(s.window_length(probs, 4, 8), 3);
  EXPECT_EQ(s.window_length(probs, 4, 2), 2);
  EXPECT_EQ(s.window_length(probs, 1, 8), 2);  // only one draft to carry
  EXPECT_EQ(s.window_length(probs, 0, 8), 1);
  // cum_scale 0: every draft up to the capacity.
  const q4::CumScale all = q4::CumScale::make(0, 0.0, 0.0f);
  EXPECT_EQ(all.window_length(probs, 4, 8), 5);
  EXPECT_EQ(all.window_length(probs, 4, 3), 3);
}

TEST(DecodeWindow, TheLengthIsCutToTheContextLeft) {
  EXPECT_EQ(q4::window_length_in_context(4, 0, 100), 4);
  EXPECT_EQ(q4::window_length_in_context(4, 97, 100), 3);
  EXPECT_EQ(q4::window_length_in_context(4, 99, 100), 1);
  EXPECT_EQ(q4::window_length_in_context(4, 100, 100), 0);
  EXPECT_EQ(q4::window_length_in_context(4, 120, 100), 0);
}

TEST(DecodeWindow, OracleIdsOutsideTheVocabularyAreRefused) {
  EXPECT_EQ(q4::oracle_ids_error({0, 5, 4095}, 4096), "");
  EXPECT_EQ(q4::oracle_ids_error({3, 4096, 9}, 4096), "--spec-oracle: id 4096 is outside the vocabulary");
  EXPECT_EQ(q4::oracle_ids_error({2147483647}, 248320), "--spec-oracle: id 2147483647 is outside the vocabulary");
  EXPECT_EQ(q4::oracle_ids_error({-1}, 4096), "--spec-oracle: id -1 is outside the vocabulary");
  EXPECT_EQ(q4::oracle_ids_error({}, 4096), "");
}

}  // namespace

namespace {

TEST(ResidentPlanRules, LoanPercentChunkCeilingAndLoanChunk) {
  EXPECT_EQ(q4::loan_percent_for(0.9, true), 90);
  EXPECT_EQ(q4::loan_percent_for(0.8999, true), 85);
  EXPECT_EQ(q4::loan_percent_for(0.0, false), 90);
  EXPECT_EQ(q4::chunk_ceiling_for(true, 1572864, 2, 0, 100), 16384);  // exactly 1.5 MiB
  EXPECT_EQ(q4::chunk_ceiling_for(true, 1572865, 2, 100, 100), 65536);
  EXPECT_EQ(q4::chunk_ceiling_for(true, 1572865, 1, 99, 100), 65536);
  EXPECT_EQ(q4::chunk_ceiling_for(true, 1572865, 1, 100, 100), 16384);
  EXPECT_EQ(q4::chunk_ceiling_for(false, 1ull << 30, 2, 0, 100), 16384);
  EXPECT_EQ(q4::loan_chunk_for(4096, 16384, false, true), 8192);
  EXPECT_EQ(q4::loan_chunk_for(32768, 16384, false, true), 16384);
  EXPECT_EQ(q4::loan_chunk_for(32768, 65536, false, false), 32768);
  EXPECT_EQ(q4::loan_chunk_for(32768, 65536, true, false), 8192);
  EXPECT_EQ(q4::loan_chunk_for(32768, 65536, true, true), 32768);
}

// Two slots per 256-token block of a chunk.
int64_t two_per_block(int64_t tokens) { return (tokens + 255) / 256 * 2; }

TEST(ResidentPlanRules, TheLoanSearchKeeps128SlotsAndThePercent) {
  int64_t chunk = 0;
  // 400 slots: the need may reach 272 (128 kept); 85% would allow 340.
  EXPECT_EQ(q4::cache_loan_for_chunk(chunk, 400, true, 65536, 85, two_per_block), 272);
  EXPECT_EQ(chunk, 136 * 256);
  // The bound caps the chunk.
  EXPECT_EQ(q4::cache_loan_for_chunk(chunk, 400, true, 16384, 85, two_per_block), 128);
  EXPECT_EQ(chunk, 16384);
  // 10% of 1000 slots: a need of 100 at most.
  EXPECT_EQ(q4::cache_loan_for_chunk(chunk, 1000, true, 65536, 10, two_per_block), 100);
  EXPECT_EQ(chunk, 50 * 256);
  // A cache of 128 slots lends nothing.
  chunk = 777;
  EXPECT_EQ(q4::cache_loan_for_chunk(chunk, 128, true, 65536, 90, two_per_block), 0);
  EXPECT_EQ(chunk, 777);
  // Fixed: 8192 needs 64 (192 with the kept 128), 4096 needs 32, 2048 needs 16 and fits 150.
  chunk = 8192;
  EXPECT_EQ(q4::cache_loan_for_chunk(chunk, 150, false, 0, 85, two_per_block), 16);
  EXPECT_EQ(chunk, 2048);
  // 130 slots: 512 still needs 132; the halving stops below 512.
  chunk = 8192;
  EXPECT_EQ(q4::cache_loan_for_chunk(chunk, 130, false, 0, 85, two_per_block), 0);
  EXPECT_EQ(chunk, 8192);
  chunk = 200;  // below one block: no search
  EXPECT_EQ(q4::cache_loan_for_chunk(chunk, 100000, false, 0, 85, two_per_block), 0);
}

TEST(ResidentPlanRules, CheckpointsBesideOneSpare) {
  EXPECT_EQ(q4::checkpoint_count(8, 2000, 1000), 1);  // exactly two checkpoints
  EXPECT_EQ(q4::checkpoint_count(8, 1999, 1000), 0);
  EXPECT_EQ(q4::checkpoint_count(8, 100000, 1000), 8);
  EXPECT_EQ(q4::checkpoint_count(8, 0, 0), 8);
}

TEST(PromptLoan, TheReadBorrowsForTheChunkItNeeds) {
  q4::PromptLoanInputs in;
  in.residency = in.residency_device = true;
  in.tokens = 8;  // a 9-token prompt reads 8
  in.slots = 400;
  in.bound = 65536;
  in.chunk = 65536;
  in.auto_mode = true;
  q4::PromptLoan l = q4::prompt_loan(in, two_per_block);
  // The found chunk (34816) is cut to the tokens' block: 256 tokens, two slots.
  EXPECT_EQ(l.chunk, 256);
  EXPECT_EQ(l.slots, 2);
  EXPECT_TRUE(l.set_chunk && l.auto_line);
  EXPECT_FALSE(l.own_buffers);

  in.auto_mode = false;
  in.chunk = 8192;
  l = q4::prompt_loan(in, two_per_block);
  EXPECT_EQ(l.chunk, 256);
  EXPECT_EQ(l.slots, 2);
  EXPECT_TRUE(l.set_chunk);
  EXPECT_FALSE(l.auto_line);

  // A fixed chunk the loan could only serve halved: no loan, the chunk kept.
  in.slots = 150;
  in.tokens = 100000;
  l = q4::prompt_loan(in, two_per_block);
  EXPECT_TRUE(l.own_buffers);
  EXPECT_EQ(l.slots, 0);
  EXPECT_EQ(l.chunk, 8192);

  // Auto with nothing to borrow: the chunk is the tokens' blocks up to 1024.
  in.auto_mode = true;
  in.slots = 100;
  in.tokens = 8;
  l = q4::prompt_loan(in, two_per_block);
  EXPECT_EQ(l.slots, 0);
  EXPECT_EQ(l.chunk, 256);
  EXPECT_TRUE(l.auto_line);

  // No residency table, or no device copy: own buffers.
  for (const bool device : {false, true}) {
    q4::PromptLoanInputs none = in;
    none.residency = device;
    none.residency_device = !device;
    const q4::PromptLoan n = q4::prompt_loan(none, two_per_block);
    EXPECT_TRUE(n.own_buffers);
    EXPECT_EQ(n.slots, 0);
  }
}

}  // namespace

namespace {

constexpr uint64_t kG = 1ull << 30;

TEST(ResidentLoadRules, ReserveBaseAndTheCopysBudget) {
  EXPECT_EQ(q4::resident_reserve_base(true, false, 0, 36 * 1000), 8 * kG + 1000);
  EXPECT_EQ(q4::resident_reserve_base(false, true, 2 * kG, 0), 4 * kG);
  EXPECT_EQ(q4::resident_reserve_base(true, true, 10 * kG, 0), 12 * kG);
  EXPECT_EQ(q4::resident_reserve_base(false, false, 10 * kG, 0), 0u);

  q4::ResidentBudget b = q4::resident_budget(40 * kG, 4 * kG, 0, 100 * kG, false, 64 * kG, false);
  EXPECT_EQ(b.usable, 36 * kG);
  EXPECT_EQ(b.copy, 36 * kG);
  EXPECT_EQ(b.error, "");
  EXPECT_EQ(b.line, "RAM floor 4.0 GiB (0.0 file cache) of 40.0 GiB free, 64.0 GiB experts on SSD, RAM copy <= 36.0 GiB");
  // Page-locked: 37 GiB above the reserve and the file cache leave 36 GiB for the copy.
  b = q4::resident_budget(43 * kG, 4 * kG, 2 * kG, 100 * kG, true, 100 * kG, false);
  EXPECT_EQ(b.usable, 36 * kG);
  // A given budget above what may be used ends the start, only when experts stay on SSD.
  b = q4::resident_budget(40 * kG, 4 * kG, 0, 100 * kG, false, 50 * kG, true);
  EXPECT_EQ(b.error,
            "--resident-budget-gib 50.0 too high: 40.0 GiB free, 4.0 GiB reserve, file cache and the driver's page "
            "tracking; max 36.0");
  b = q4::resident_budget(40 * kG, 4 * kG, 0, 10 * kG, false, 50 * kG, true);
  EXPECT_EQ(b.copy, 10 * kG);
  EXPECT_EQ(b.error, "");
  EXPECT_EQ(b.line, "");
  // Figures round down to a tenth in the refusal.
  b = q4::resident_budget(40 * kG + kG / 20 * 19, 4 * kG, 0, 100 * kG, false, 50 * kG, true);
  EXPECT_NE(b.error.find("40.9 GiB free"), std::string::npos) << b.error;
  // An unknown free figure plans nothing.
  b = q4::resident_budget(0, 4 * kG, 0, 100 * kG, false, 50 * kG, true);
  EXPECT_EQ(b.copy, 0u);
  EXPECT_EQ(b.error, "");
}

TEST(ResidentLoadRules, TheLoanChunkOnceTheCopyBacksTheLentSlots) {
  // 1 MiB blobs: 7168 slots may be lent; 20000 rounds up to 20224 (158 slots).
  EXPECT_EQ(q4::refined_loan_chunk(1ull << 20, 0, 0, 65536, 20000, two_per_block), 20224);
  // 64 MiB blobs: 112 slots, the largest chunk within them is 14336.
  EXPECT_EQ(q4::refined_loan_chunk(64ull << 20, 0, 0, 65536, 20000, two_per_block), 14336);
  // Backed slots beyond the elastic ones add to the need allowed: 112 + 16 = 128 slots.
  EXPECT_EQ(q4::refined_loan_chunk(64ull << 20, 20, 4, 65536, 20000, two_per_block), 16384);
  // Never below 8192.
  EXPECT_EQ(q4::refined_loan_chunk(1ull << 30, 0, 0, 65536, 20000, two_per_block), 8192);
}

}  // namespace
