// The DFlash 2 drafter's block and picks held to the reference's own forward of the drafter
// (test::Inkling2Reference::dflash2_block and dflash2_picks): the drafter tests of the prompt
// reader's rows and of the batched drafter read the block a state just drafted through these.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "models/inkling2/dflash2_model.h"
#include "models/inkling2/dflash2_state.h"
#include "prefill/lowp/fp4_dense.h"
#include "tests/models_inkling2/drafter_test_util.h"
#include "tests/models_inkling2/engine_rows.h"
#include "tests/support/inkling2/reference.h"

namespace trevik::models::inkling2::dflash2_follow {

// The block's drafted rows turned into its drafts (the candidate search, the exact rescoring by
// the target's head, the rest mass and the selector's walk) against the reference's, from the
// reference's own drafted rows and logits (held to the engine's by block_follows_the_reference)
// and the target's head and the pack's selector tables. Read from the shared scratch the block's
// head left: the drafted rows' BF16 values and Q8_1 blocks, the candidates (16 ids, then their
// scores, a row), the rest mass and the selector's rows; the picks and their probabilities as the drafter
// handed them back (the kept prefix: every pick up to the first outside the vocabulary).
//
// Roundings and near decisions taken the engine's way, counted and printed: a Q8_1 code or
// scale, or a BF16 value into the selector, within kDf2NearNoise of its midpoint (as for the
// block); a candidate at the search's cut, two candidates' order by exact score, and the walk's
// pick, each within kDf2PickWindow (1e-5 of the row's largest logit, score or walk score: the
// logits stand up to kDf2LogitBound apart, the scores and walk scores below kDf2ScoreBound) of
// the other. Any other difference counts apart: none may be. A BF16 value whose steps are finer
// than the noise (a row's values near zero) is taken some steps away where it is the rounding of a
// value within the noise. The walk carries on from the engine's selector rows and exact scores
// (each held to the reference's own below), so that its scores and probabilities differ from the
// engine's by the walk's own float arithmetic: on the selector's pack (the prompt test's own, of
// selector tables times 8) a difference of the
// selector rows within kDf2SelBound, carried through the soft cap's slope where the walk scores
// stand in its bend, would put the probabilities 1.7e-6 apart by itself. The picks the selector's
// term turned away from the row's first-ranked candidate are counted and printed (`decided`).
//
// Measured on the prompt test's pack (test::copy_df2_random_pack): 4 BF16 values taken, no Q8_1
// code or scale, member, order or pick; on the selector's pack 5 BF16 values taken over the whole
// vocabulary and over the listed one. The batch test's figures on its own pack and synthetic
// target stand beside its case.
//
// Bounds, float sums against double ones (measured beside, on the pack of conditioned attention):
//   kDf2ScoreBound 1e-6 of the row's largest exact score: each candidate's exact score, 72 block
//                  terms of FP16 scale products times exact integer dots summed in float (8.3e-8).
//   kDf2SelBound   5e-6 of the row's largest: the selector's rows, 2,304 BF16 products summed in
//                  float (4.8e-7).
//   kDf2RestBound  2e-6: the rest mass's maximum (of itself; 0: the soft cap holds the leader at
//                  30) and its remaining mass (of the row's whole capped mass: 1.7e-7), float sums
//                  of 512 exponentials.
//   kDf2ProbBound  1e-6: each pick's probability (0.12 .. 0.20 here), exponentials of capped walk
//                  scores near 30 whose float spacing is 1.9e-6, over a float sum of 16 and the rest
//                  (9.3e-8; 1.1e-7 walking from the reference's own selector rows and scores).
// Every pick's walk score leads the second's by ten times kDf2PickWindow, else the row counts as
// close: kDf2ClosePicks (0) expected; the leads are 0.52 of the largest at least (on that pack's
// sharpened head one token leads every row's candidates), 0.036 on the selector's pack over the
// whole vocabulary and 0.0052 over the listed one. Measured there: scores 8.7e-8 and 9.7e-8,
// selector rows 5.4e-7, rest masses 1.4e-7 and 1.5e-7, probabilities 9.4e-9 and 2.1e-7 apart; the
// cut leads 6.2e-5 and 3.6e-3. The search's cut is a top-k margin, taken
// the engine's way within the window: the 16th logit leads the 17th by 7.8e-5 at least.
// Planted (run, then reverted): one candidate's exact score (row 2, rank 3) x1.01 in the reference
// puts it 3.1e-4 of its row's largest apart; the leading token's head row x1.01 in the reference's
// rescoring puts every row's leader 9.9e-3 apart, the first candidate's exact score x1.01 in the
// engine (top16_rescore_kernel) 1.0e-2; the selector's row 0 x1.01 in the reference puts it
// 9.9e-3 apart (and the first probability 4.4e-4 when the walk read the reference's own rows);
// the bilinear term x1.01 in the engine (select_kernel) puts the probabilities 5.2e-4 apart, the walk's
// previous token left at the block's token 2.9e-2; the rest mass x1.01 in the engine puts it 4.7e-5 of the
// whole mass apart and the first probability 2.2e-6. On the selector's pack: the bilinear term x1.01 in the
// engine (select_kernel) puts the probabilities 8.8e-6 apart over the whole vocabulary and 1.6e-4 over the
// listed one; the walk's previous token taken as the pick plus one there turns 5 picks of 7 away from the
// reference's (probabilities up to 5.7e-2 apart); the cut-down tables read one row early through the map
// (df2_table_row) turns all 7 listed picks.
constexpr double kDf2NearNoise = 5e-7;  // the roundings' noise: see block_follows_the_reference
constexpr double kDf2PickWindow = 1e-5;
constexpr double kDf2ScoreBound = 1e-6;
constexpr double kDf2SelBound = 5e-6;
constexpr double kDf2RestBound = 2e-6;
constexpr double kDf2ProbBound = 1e-6;
constexpr int kDf2ClosePicks = 0;
inline void picks_follow_the_reference(test::Inkling2Reference& ref,
                                       const test::Inkling2Reference::Df2Block& block, const Df2Scratch& x,
                                       int32_t token, const std::vector<int32_t>& drafted,
                                       const std::vector<float>& drafted_probs, int* decided) {
  constexpr int kDrafts = 7;
  const uint64_t W = drafter_test::kW;
  test::Inkling2Reference::Df2PickSeen seen;
  seen.draft_bf16 = drafter_test::download<uint16_t>(x.packed_2304, kDrafts * W);
  seen.draft_q8 = drafter_test::download<uint8_t>(x.draft_q8, kDrafts * (W / 32) * 36);
  const std::vector<int32_t> cands = drafter_test::download<int32_t>(x.candidates, kDrafts * 32);
  for (int r = 0; r < kDrafts; ++r)
    seen.candidates.insert(seen.candidates.end(), cands.begin() + 32 * r, cands.begin() + 32 * r + 16);
  seen.picks = drafted;
  seen.selector = drafter_test::download<float>(x.selector_rows, kDrafts * 256);
  for (int r = 0; r < kDrafts; ++r)
    for (int i = 0; i < 16; ++i) {
      float score;
      std::memcpy(&score, &cands[static_cast<size_t>(32 * r + 16 + i)], 4);
      seen.scores.push_back(score);
    }
  const test::Inkling2Reference::Df2Picks want =
      ref.dflash2_picks(block, token, &seen, kDf2NearNoise, kDf2PickWindow);
  ASSERT_EQ(want.ids.size(), static_cast<size_t>(kDrafts));
  std::printf(
      "[ reference ] DFlash 2 picks: %lld Q8_1 codes and scales, %lld BF16 values taken at their midpoints; "
      "%lld members at the cut, %lld orders and %lld picks taken within the window\n",
      static_cast<long long>(want.q8_taken), static_cast<long long>(want.bf16_taken),
      static_cast<long long>(want.members_taken), static_cast<long long>(want.order_taken),
      static_cast<long long>(want.picks_taken));
  EXPECT_EQ(want.q8_apart, 0) << "Q8_1 codes or scales apart from the reference's roundings";
  EXPECT_EQ(want.bf16_apart, 0) << "BF16 values apart from the reference's roundings";
  EXPECT_EQ(want.members_apart, 0) << "candidates apart from the reference's search";
  EXPECT_EQ(want.order_apart, 0) << "candidates ranked otherwise than by the reference's scores";
  EXPECT_EQ(want.picks_apart, 0) << "picks apart from the reference's walk";

  const std::vector<float> rest = drafter_test::download<float>(x.rest, kDrafts * 2);
  const std::vector<float> sel = drafter_test::download<float>(x.selector_rows, kDrafts * 256);
  double worst_score = 0, worst_sel = 0, worst_m = 0, worst_r = 0, worst_prob = 0;
  double least_cut = INFINITY, least_walk = INFINITY;
  int close = 0;
  for (int r = 0; r < kDrafts; ++r) {
    const size_t R = static_cast<size_t>(r);
    for (int i = 0; i < 16; ++i) {
      const int32_t id = cands[static_cast<size_t>(32 * r + i)];
      float score;
      std::memcpy(&score, &cands[static_cast<size_t>(32 * r + 16 + i)], 4);
      EXPECT_EQ(id, want.ids[R][static_cast<size_t>(i)]) << "row " << r << ", candidate " << i;
      const double gap = std::fabs(score - want.scores[R][static_cast<size_t>(i)]) / want.largest_score[R];
      worst_score = std::max(worst_score, gap);
      EXPECT_LE(gap, kDf2ScoreBound) << "row " << r << ", candidate " << i << " (" << id << ")";
    }
    const std::vector<float> got(sel.begin() + 256 * r, sel.begin() + 256 * (r + 1));
    const double sel_gap = testing_rows::apart(want.selector[R], got);
    worst_sel = std::max(worst_sel, sel_gap);
    EXPECT_LE(sel_gap, kDf2SelBound) << "selector row " << r;
    const double m_gap = std::fabs(rest[2 * R] - want.rest[R][0]) / std::fabs(want.rest[R][0]);
    const double r_gap = std::fabs(rest[2 * R + 1] - want.rest[R][1]) / want.rest[R][2];
    worst_m = std::max(worst_m, m_gap);
    worst_r = std::max(worst_r, r_gap);
    EXPECT_LE(m_gap, kDf2RestBound) << "rest maximum of row " << r;
    EXPECT_LE(r_gap, kDf2RestBound) << "rest mass of row " << r;
    least_cut = std::min(least_cut, want.cut_gap[R]);
    least_walk = std::min(least_walk, want.walk_gap[R]);
    if (want.walk_gap[R] < 10 * kDf2PickWindow) ++close;
  }
  EXPECT_EQ(drafted.size(), static_cast<size_t>(want.kept)) << "the kept prefix";
  for (size_t j = 0; j < drafted.size() && j < want.tokens.size(); ++j) {
    EXPECT_EQ(drafted[j], want.tokens[j]) << "pick " << j;
    const double gap = std::fabs(drafted_probs[j] - want.probs[j]);
    worst_prob = std::max(worst_prob, gap);
    EXPECT_LE(gap, kDf2ProbBound) << "probability of pick " << j;
  }
  std::string probs;
  for (size_t j = 0; j < want.probs.size(); ++j)
    probs += " " + std::to_string(want.tokens[j]) + ":" + std::to_string(want.probs[j]);
  // The picks the selector's term turned away from the first-ranked candidate.
  int turned = 0;
  for (size_t j = 0; j < want.tokens.size(); ++j) turned += want.tokens[j] != want.ids[j][0] ? 1 : 0;
  if (decided != nullptr) *decided = turned;
  std::printf(
      "[ reference ] DFlash 2 picks: scores %.2g, selector rows %.2g, rest maxima %.2g, rest masses %.2g, "
      "probabilities %.2g apart; cut leads at least %.2g, walk leads %.2g, %d close rows; picks%s (%d not "
      "the first-ranked candidate)\n",
      worst_score, worst_sel, worst_m, worst_r, worst_prob, least_cut, least_walk, close, probs.c_str(),
      turned);
  EXPECT_EQ(close, kDf2ClosePicks);
}

// The block just drafted after `token` at `position` against the reference's own drafter
// forward, fed the feature rows of the positions before it (read_rows: 4 planes of chunk_rows
// rows, the prompt runner's or a state's own buffer) and the drafter's weights from the pack: the
// context's keys and values through the feature projection, the block's 8 rows through the layer
// (its attention over the context and the block), the final norm and the head's logits of the 7
// drafted rows.
//
// The reference follows the engine through the roundings it meets near a midpoint. Where the
// engine's rounded values are seen (the FP16 key and value cells of every position, the BF16
// rows of the attention output and of the SwiGLU values, the head's E2M1 codes and E4M3 scales)
// a value within kDf2NearNoise (5e-7 of its row's largest value: the float sums stand some 1e-7
// from the double ones) of the midpoint is taken as the engine rounded it, and every other
// difference counts apart: none may be. The BF16 rows the engine does not keep (the normed
// context rows into the key and value products, the block's normed rows into the convolution
// weights and the convolutions' rows into the q, k, v, gate and up products) are followed by
// turning decisions within 5e-6 of their midpoints one at a time where the cells, the raw q, k
// and v rows, the feed-forward convolution weights or the SwiGLU values seen stand apart
// (measured on the small-norm pack: 9 turned, all within 3.7e-8 of their midpoints; without them
// one context position stands apart in 198 cells, its raw keys and values 1.1e-5 from the
// engine's, and the attention rows 4.5e-5). The last layer's FP16 attention queries and
// probabilities, which the engine does not keep either, are followed likewise through its
// attention output rows, head by head (within 5e-6 of a midpoint: a hundredth of an FP16 step of
// a probability near 1; the batch test's block turns one probability, 5.8e-9 from its midpoint,
// and without it one head stands 2.3e-5 apart and the rows after it 1e-3). The counts are printed.
//
// Bounds, each of its row's largest value, float sums against double ones (measured beside, on
// the small-norm pack and then on the pack of conditioned attention, test::condition_attention):
//   kDf2RowBound    2e-6: the raw query rows and the attention output rows (6.8e-7, 3.2e-7; 6.8e-7,
//                         4.7e-7).
//   kDf2HiddenBound 1e-5: the residual rows after the layer and the drafted rows after the final
//                         norm (2.0e-6, 2.2e-6: the residual sums terms larger than itself; 5.4e-7,
//                         5.4e-7).
//   kDf2LogitBound  1e-5: the head's logits of each drafted row (1.4e-6; 7.3e-8).
// The top two logits of a row stand at least ten times kDf2LogitBound apart, or the row counts as
// close: kDf2CloseRows (0) expected; on the prompt test's sharpened head they stand 0.93 of the largest
// apart at least (0.94 with the attention conditioned). Planted (run, then reverted): head 3 of the
// value product's rows scaled by 1.01 in the reference puts the attention rows 8.0e-3 apart, the
// residual rows 5.5e-3 .. 1.4e-2 and the logits 1.7e-3 .. 1.5e-2 (3,417 cells apart); the output
// product's rows scaled by 1.01 there leave the attention rows at 3.2e-7 and put the residual rows
// 4.0e-3 .. 1.0e-2 and the logits 1.8e-3 .. 1.6e-2 apart; the feed-forward half's convolved down
// rows scaled by 1.01 in the engine (conv2_add) put the residual rows 8.0e-3 .. 9.3e-3 and the
// logits 2.6e-3 .. 6.0e-2 apart.
constexpr double kDf2RowBound = 2e-6;
constexpr double kDf2HiddenBound = 1e-5;
constexpr double kDf2LogitBound = 1e-5;
constexpr int kDf2CloseRows = 0;
inline void block_follows_the_reference(test::Inkling2Reference& ref, const Df2State& state,
                                        const std::vector<float>& read_rows, int64_t chunk_rows,
                                        int32_t token, int64_t position, const std::vector<int32_t>& drafted,
                                        const std::vector<float>& drafted_probs, int* decided = nullptr,
                                        test::Inkling2Reference::Df2Block* kept = nullptr) {
  const Df2Model& m = *state.model();
  ASSERT_NE(m.scratch, nullptr);
  const Df2Scratch& x = *m.scratch;
  const uint64_t W = drafter_test::kW;
  constexpr int kDrafts = 7;
  std::vector<std::array<std::vector<float>, 4>> features(static_cast<size_t>(position));
  for (int64_t p = 0; p < position; ++p)
    for (int t = 0; t < 4; ++t) {
      const float* from = read_rows.data() + (static_cast<uint64_t>(t) * chunk_rows + p) * W;
      features[static_cast<size_t>(p)][static_cast<size_t>(t)].assign(from, from + W);
    }
  test::Inkling2Reference::Df2Seen seen;
  seen.cells.resize(state.rings().size());
  for (size_t l = 0; l < state.rings().size(); ++l) {
    const Df2Ring& ring = state.rings()[l];
    for (int64_t p = 0; p < position + 8; ++p)
      for (int kv = 0; kv < 2; ++kv)
        seen.cells[l][p][static_cast<size_t>(kv)] = drafter_test::download<uint16_t>(
            static_cast<const uint16_t*>(kv == 0 ? ring.k : ring.v) + (p % ring.capacity) * 1024, 1024);
  }
  seen.attention_bf16 = drafter_test::download<uint16_t>(x.packed_4096, 8 * 4096);
  seen.swiglu_bf16 = drafter_test::download<uint16_t>(x.packed_ffn, 8 * static_cast<size_t>(m.ff));
  seen.query = drafter_test::download<float>(x.q, 8 * 4096);
  seen.keys = drafter_test::download<float>(x.context_k, 8 * 1024);
  seen.values = drafter_test::download<float>(x.context_v, 8 * 1024);
  seen.ffn_dyn = drafter_test::download<float>(x.conv_out, 8 * 576);
  seen.attention_out = drafter_test::download<float>(x.attention_out, 8 * 4096);
  // The head's activations: kDrafts rows of 1,152 code bytes (low nibble first), then the scale
  // plane (fp4_dense::scale_offset), then the row scales.
  const std::vector<uint8_t> act =
      drafter_test::download<uint8_t>(x.draft_fp4, prefill::fp4_dense::quantized_bytes(kDrafts, kDf2Width));
  for (int r = 0; r < kDrafts; ++r) {
    for (uint64_t i = 0; i < W; ++i)
      seen.head_codes.push_back((act[r * W / 2 + i / 2] >> (4 * (i % 2))) & 15);
    for (int64_t g = 0; g < kDf2Width / 16; ++g)
      seen.head_scales.push_back(act[kDrafts * W / 2 + prefill::fp4_dense::scale_offset(r, g, kDf2Width)]);
  }
  seen.head_row_scales = drafter_test::download<float>(x.draft_scales, kDrafts);
  const test::Inkling2Reference::Df2Block want =
      ref.dflash2_block(features, token, position, kDrafts, &seen, kDf2NearNoise);
  ASSERT_EQ(want.logits.size(), static_cast<size_t>(kDrafts));
  std::printf(
      "[ reference ] DFlash 2 block: %lld cache cells, %lld BF16 values and %lld head codes taken at their "
      "midpoints, %lld unkept BF16 decisions turned (margins up to %.2g), %lld FP16 attention queries and "
      "probabilities turned (margins up to %.2g)\n",
      static_cast<long long>(want.cells_taken), static_cast<long long>(want.bf16_taken),
      static_cast<long long>(want.codes_taken), static_cast<long long>(want.turned), want.widest_turn,
      static_cast<long long>(want.fp16_turned), want.widest_fp16_turn);
  EXPECT_EQ(want.cells_apart, 0) << "cache cells apart from the reference's roundings";
  EXPECT_EQ(want.bf16_apart, 0) << "BF16 values apart from the reference's roundings";
  EXPECT_EQ(want.codes_apart, 0) << "head codes apart from the reference's roundings";

  // The layer's raw queries and attention output rows (before their BF16), row by row.
  const std::vector<float>& attention = seen.attention_out;
  double worst_attention = 0;
  for (int r = 0; r < 8; ++r) {
    const auto row = [&](const std::vector<float>& v) {
      return std::vector<float>(v.begin() + r * 4096, v.begin() + (r + 1) * 4096);
    };
    EXPECT_LE(testing_rows::apart(want.query[static_cast<size_t>(r)], row(seen.query)), kDf2RowBound)
        << "query row " << r;
    const double gap = testing_rows::apart(want.attention[static_cast<size_t>(r)], row(attention));
    worst_attention = std::max(worst_attention, gap);
    EXPECT_LE(gap, kDf2RowBound) << "attention output row " << r;
  }
  const std::vector<float> hidden = drafter_test::download<float>(x.hidden, 8 * W);
  double worst_hidden = 0;
  for (int r = 0; r < 8; ++r) {
    const std::vector<float> got(hidden.begin() + r * W, hidden.begin() + (r + 1) * W);
    const double gap = testing_rows::apart(want.hidden[static_cast<size_t>(r)], got);
    worst_hidden = std::max(worst_hidden, gap);
    EXPECT_LE(gap, kDf2HiddenBound) << "residual row " << r;
  }
  const std::vector<float> normed = drafter_test::download<float>(x.draft_rows, kDrafts * W);
  const std::vector<float> logits =
      drafter_test::download<float>(x.logits, kDrafts * static_cast<size_t>(m.rows_padded));
  double worst_logit = 0, worst_normed = 0, least_gap = INFINITY;
  int close = 0;
  for (int r = 0; r < kDrafts; ++r) {
    const std::vector<float> got_normed(normed.begin() + r * W, normed.begin() + (r + 1) * W);
    const double normed_gap = testing_rows::apart(want.normed[static_cast<size_t>(r)], got_normed);
    worst_normed = std::max(worst_normed, normed_gap);
    EXPECT_LE(normed_gap, kDf2HiddenBound) << "normed draft row " << r;
    const std::vector<double>& own = want.logits[static_cast<size_t>(r)];
    const std::vector<float> got(logits.begin() + r * m.rows_padded,
                                 logits.begin() + r * m.rows_padded + m.rows);
    const double gap = testing_rows::apart(own, got);
    worst_logit = std::max(worst_logit, gap);
    EXPECT_LE(gap, kDf2LogitBound) << "logits of drafted row " << r;
    double top_gap = 0, largest = 0;
    test::argmax(own, &top_gap);
    for (double v : own) largest = std::max(largest, std::fabs(v));
    least_gap = std::min(least_gap, top_gap / largest);
    if (top_gap < 10 * kDf2LogitBound * largest) ++close;
  }
  std::printf(
      "[ reference ] DFlash 2 block: attention rows %.2g, residual rows %.2g, normed rows %.2g, logits %.2g "
      "apart; top two at least %.2g apart, %d close rows\n",
      worst_attention, worst_hidden, worst_normed, worst_logit, least_gap, close);
  EXPECT_EQ(close, kDf2CloseRows);
  picks_follow_the_reference(ref, want, x, token, drafted, drafted_probs, decided);
  if (kept != nullptr) *kept = want;
}

}  // namespace trevik::models::inkling2::dflash2_follow
