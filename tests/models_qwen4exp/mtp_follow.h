// The MTP draft layer's drafted rows of a run held to the reference draft layer over the engine's
// captured rows (mtp_capture): each drafting window's round and further steps, their logits,
// final-read rows and the rows handed from step to step, with the engine's side of the layer's
// FP8 reads and block outputs taken and the near ties left followed row by row.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "models/qwen4exp/draft/mtp_capture.h"
#include "models/qwen4exp/kernels/hc_fp8_mix.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/follow_engine.h"
#include "tests/support/qwen4exp/forward_ref.h"

namespace trevik::test::mtp_follow {

namespace q = models::qwen4exp;

// The target's width and the test vocabulary of the conditioned dense pack.
constexpr int64_t kWidth = 2048, kVocab = 64;

// The largest magnitude of n values (1 for none).
inline double largest(const float* v, int64_t n) {
  double top = 0;
  for (int64_t i = 0; i < n; ++i) top = std::max(top, std::fabs(static_cast<double>(v[i])));
  return top > 0 ? top : 1.0;
}

// The MTP draft layer's drafted rows as an Oracle of follow_engine: the layer's logits over the
// rows `rows` and the tokens `next` (a tree of drafts with `parents`, each step's row after the
// row it follows), at the drafted rows `drafted`, each over its engine row's largest logit, then
// those rows' final-read rows, then the streams the rows `handed` leave for the step after them,
// each over its engine row's largest value. The near ties it offers are those of the first
// drafted row (rounds, then steps) that lies more than `bound` from the engine's `got` and of the
// rows it reads after (a tie moves its row and the rows after it): all of them once none lies
// apart.
class FollowedDrafts {
 public:
  struct Rows {
    std::vector<float> rows;
    std::vector<int32_t> next;
    std::vector<int64_t> parents;
    std::vector<int64_t> drafted, handed;
    std::vector<double> scales, final_scales, hand_scales;
  };
  FollowedDrafts(qwen4exp_ref::Forward& f, Rows rows, int64_t picks, const float* got, double bound)
      : f_(&f), r_(std::move(rows)), picks_(picks), got_(got), bound_(bound) {}
  std::vector<double> run() {
    std::vector<double> out = values();
    const size_t n = r_.drafted.size();
    int64_t off = -1;
    for (size_t d = 0; d < n && off < 0; ++d) {
      double worst = 0;
      for (int64_t v = 0; v < kVocab; ++v) {
        const size_t i = d * kVocab + static_cast<size_t>(v);
        worst = std::max(worst, std::fabs(out[i] - got_[i]));
      }
      for (int64_t x = 0; x < kWidth; ++x) {
        const size_t i = n * kVocab + d * kWidth + static_cast<size_t>(x);
        worst = std::max(worst, std::fabs(out[i] - got_[i]));
      }
      if (worst > bound_) off = static_cast<int64_t>(d);
    }
    off_ = off;
    // The row and the rows it reads after.
    std::vector<bool> lineage(r_.parents.size(), off < 0);
    for (int64_t at = off < 0 ? -1 : r_.drafted[static_cast<size_t>(off)]; at >= 0;
         at = r_.parents[static_cast<size_t>(at)])
      lineage[static_cast<size_t>(at)] = true;
    focused_.clear();
    // (A tie of the streams' inputs numbers its row and stream as one position: past the rows,
    // its row is not known.)
    for (const NearTie& t : ties_.met)
      if (t.position < 0 || t.position >= static_cast<int64_t>(lineage.size()) ||
          lineage[static_cast<size_t>(t.position)])
        focused_.push_back(t);
    return out;
  }
  // The first drafted row of the last run that lies apart (its index among them), -1 if none.
  int64_t off() const { return off_; }
  const std::vector<NearTie>& near_ties() const { return focused_; }
  void flip(int64_t index) { add_flip(ties_.flips, ties_.order, index); }
  int64_t flipped() const { return static_cast<int64_t>(ties_.order.size()); }
  int64_t flip_index(int64_t k) const { return ties_.order.at(static_cast<size_t>(k)); }
  std::vector<double> final_rows;

 private:
  std::vector<double> values() {
    ties_.met.clear();
    f_->follow_ties(&ties_);
    std::vector<double> streams;
    const std::vector<double> lg = f_->mtp_logits(r_.rows, r_.next, picks_, &final_rows, &r_.parents, &streams);
    f_->follow_ties(nullptr);
    std::vector<double> out;
    for (size_t r = 0; r < r_.drafted.size(); ++r)
      for (int64_t v = 0; v < kVocab; ++v)
        out.push_back(lg.at(static_cast<size_t>(r_.drafted[r] * kVocab + v)) / r_.scales.at(r));
    for (size_t r = 0; r < r_.drafted.size(); ++r)
      for (int64_t x = 0; x < kWidth; ++x)
        out.push_back(final_rows.at(static_cast<size_t>(r_.drafted[r] * kWidth + x)) / r_.final_scales.at(r));
    for (size_t r = 0; r < r_.handed.size(); ++r)
      for (int64_t x = 0; x < 4 * kWidth; ++x)
        out.push_back(streams.at(static_cast<size_t>(r_.handed[r] * 4 * kWidth + x)) / r_.hand_scales.at(r));
    return out;
  }
  qwen4exp_ref::Forward* f_;
  Rows r_;
  int64_t picks_;
  const float* got_;
  double bound_;
  qwen4exp_ref::Ties ties_;
  std::vector<NearTie> focused_;
  int64_t off_ = -1;
};

// The drafted rows of a run whose ids (prompt and generated) are `full`, on the pack `description`
// describes, `steps` drafts a drafting window, `drafting_windows` of them: each round's drafted row
// (the window's last kept row) and each further step, held to the reference draft layer
// (Forward::mtp_logits) over the engine's captured residual rows: each drafted row's logits at
// kLogitBound of the row's largest logit, its final-read row and each row handed to a step at
// kRowBound of their largest values, its top two ten times the bound apart and its drafted id the
// reference's pick. The engine's side of the draft layer's own FP8 reads (those of `reads` not of
// the first window's target matrices) is taken, with the block outputs the rounds and steps
// captured as the reads' folded-in rows; the other near ties are followed row by row. The figures
// and the side counts are printed.
inline void expect_drafts_follow(const tools::packgen::PackSpec& description, const std::vector<int32_t>& full,
                                 const std::vector<q::MtpCapture>& captures, std::vector<q::HcFp8Capture> reads,
                                 int32_t steps, size_t drafting_windows) {
  constexpr double kLogitBound = 1e-6;
  constexpr double kRowBound = 1e-6;
  // Every position's residual rows from the window that kept it, and the drafted rows: each
  // drafting window's round row, then its further steps as rows after the chain of positions.
  const int64_t row = 4 * kWidth;
  FollowedDrafts::Rows in;
  std::vector<float> got_logits, got_finals, got_hands;
  std::vector<const q::MtpCapture*> drafting;
  for (const q::MtpCapture& c : captures) {
    ASSERT_EQ(c.hidden.size(), static_cast<size_t>(c.rows * row));
    ASSERT_EQ(c.position, static_cast<int64_t>(in.rows.size()) / row) << "the windows' rows in position order";
    in.rows.insert(in.rows.end(), c.hidden.begin(), c.hidden.begin() + c.kept * row);
    if (c.drafted == 0) continue;
    SCOPED_TRACE("the draft at " + std::to_string(c.position));
    ASSERT_EQ(c.drafted, steps);
    ASSERT_EQ(c.vocab, kVocab);
    ASSERT_EQ(c.logits.size(), static_cast<size_t>(c.rows * kVocab));
    ASSERT_EQ(c.final_rows.size(), static_cast<size_t>(c.rows * kWidth));
    ASSERT_EQ(c.drafts.size(), static_cast<size_t>(steps));
    ASSERT_EQ(c.step_rows.size(), static_cast<size_t>((steps - 1) * row));
    ASSERT_EQ(c.step_final.size(), static_cast<size_t>((steps - 1) * kWidth));
    ASSERT_EQ(c.step_logits.size(), static_cast<size_t>((steps - 1) * kVocab));
    drafting.push_back(&c);
  }
  ASSERT_EQ(drafting.size(), drafting_windows);
  const int64_t positions = drafting.back()->position + drafting.back()->kept;
  ASSERT_GE(static_cast<int64_t>(in.rows.size()), positions * row);
  in.rows.resize(static_cast<size_t>(positions * row));
  in.next.assign(full.begin() + 1, full.begin() + 1 + positions);
  for (int64_t t = 0; t < positions; ++t) in.parents.push_back(t - 1);
  // One drafted row: its logits and final-read row over their largest values.
  const auto drafted_row = [&](int64_t index, const float* lg, const float* fr) {
    in.drafted.push_back(index);
    in.scales.push_back(largest(lg, kVocab));
    for (int64_t v = 0; v < kVocab; ++v) got_logits.push_back(static_cast<float>(lg[v] / in.scales.back()));
    in.final_scales.push_back(largest(fr, kWidth));
    for (int64_t x = 0; x < kWidth; ++x) got_finals.push_back(static_cast<float>(fr[x] / in.final_scales.back()));
  };
  for (const q::MtpCapture* c : drafting)
    drafted_row(c->position + c->kept - 1, c->logits.data() + (c->kept - 1) * kVocab,
                c->final_rows.data() + (c->kept - 1) * kWidth);
  // Step k reads the engine's row the step before handed it (the streams of the row it follows,
  // held to the reference's) with the draft before it, one position on.
  for (const q::MtpCapture* c : drafting) {
    int64_t parent = c->position + c->kept - 1;
    for (int32_t k = 1; k < steps; ++k) {
      const auto idx = static_cast<size_t>(k - 1);
      const float* hand = c->step_rows.data() + idx * row;
      in.handed.push_back(parent);
      in.hand_scales.push_back(largest(hand, row));
      for (int64_t x = 0; x < row; ++x) got_hands.push_back(static_cast<float>(hand[x] / in.hand_scales.back()));
      const int64_t index = static_cast<int64_t>(in.parents.size());
      in.rows.insert(in.rows.end(), hand, hand + row);
      in.next.push_back(c->drafts[idx]);
      in.parents.push_back(parent);
      drafted_row(index, c->step_logits.data() + idx * kVocab, c->step_final.data() + idx * kWidth);
      parent = index;
    }
  }
  std::vector<float> got = got_logits;
  got.insert(got.end(), got_finals.begin(), got_finals.end());
  got.insert(got.end(), got_hands.begin(), got_hands.end());
  // The engine's side of the draft layer's FP8 reads (those not of the first window's target
  // matrices): a window read without drafting runs its kept rows through the prompt pass (one
  // read a row), a drafting window its rows through the attention, MLP and mixer reads (each
  // over every row in turn; the rows past the kept ones read again by the next window), then each
  // further step its one row through the three.
  ASSERT_FALSE(captures.empty());
  std::vector<const void*> target_reads;
  for (size_t k = 0; k < static_cast<size_t>(9 * captures.front().rows) && k < reads.size(); ++k)
    target_reads.push_back(reads[k].down);
  std::vector<q::HcFp8Capture> own;
  for (q::HcFp8Capture& c : reads)
    if (std::find(target_reads.begin(), target_reads.end(), c.down) == target_reads.end())
      own.push_back(std::move(c));
  qwen4exp_ref::EngineSide side;
  side.positions.resize(in.parents.size());
  size_t at = 0, drafts_seen = 0;
  for (const q::MtpCapture& c : captures) {
    if (c.position >= positions) break;
    const size_t per_row = c.drafted == 0 ? 1 : 3,
                 count = per_row * static_cast<size_t>(c.drafted == 0 ? c.kept : c.rows);
    ASSERT_LE(at + count, own.size()) << "the draft layer's reads of the window at " << c.position;
    // A drafting window's MLP and mixer reads (the second and third of a row) carry the block
    // outputs they fold in: the row's attention and MoE outputs as the round captured them.
    if (c.drafted != 0) {
      ASSERT_EQ(c.attn_rows.size(), static_cast<size_t>(c.rows * kWidth));
      ASSERT_EQ(c.moe_rows.size(), static_cast<size_t>(c.rows * kWidth));
    }
    for (size_t k = 0; k < count; ++k) {
      const size_t r = c.drafted == 0 ? k : k % static_cast<size_t>(c.rows);
      ASSERT_EQ(own[at + k].tokens, 1);
      if (static_cast<int64_t>(r) >= c.kept) continue;
      qwen4exp_ref::EngineRead e = std::move(engine_reads(own[at + k]).front());
      const size_t which = c.drafted == 0 ? 0 : k / static_cast<size_t>(c.rows);
      if (which > 0) {
        const float* block = (which == 1 ? c.attn_rows : c.moe_rows).data() + r * kWidth;
        e.previous.assign(block, block + kWidth);
      }
      side.positions[static_cast<size_t>(c.position) + r].push_back(std::move(e));
    }
    at += count;
    if (c.drafted == 0) continue;
    // The steps' rows follow the chain's, window by window.
    const size_t first = static_cast<size_t>(positions) + drafts_seen * static_cast<size_t>(steps - 1);
    ++drafts_seen;
    ASSERT_LE(at + 3 * static_cast<size_t>(steps - 1), own.size()) << "the steps' reads after " << c.position;
    ASSERT_EQ(c.step_attn.size(), static_cast<size_t>((steps - 1) * kWidth));
    ASSERT_EQ(c.step_moe.size(), static_cast<size_t>((steps - 1) * kWidth));
    for (size_t k = 0; k < 3 * static_cast<size_t>(steps - 1); ++k) {
      ASSERT_EQ(own[at + k].tokens, 1);
      qwen4exp_ref::EngineRead e = std::move(engine_reads(own[at + k]).front());
      if (k % 3 > 0) {
        const float* block = (k % 3 == 1 ? c.step_attn : c.step_moe).data() + (k / 3) * kWidth;
        e.previous.assign(block, block + kWidth);
      }
      side.positions[first + k / 3].push_back(std::move(e));
    }
    at += 3 * static_cast<size_t>(steps - 1);
  }
  std::printf("%zu of the draft layer's %zu FP8 reads laid out\n", at, own.size());
  qwen4exp_ref::Forward f(description, qwen4exp_ref::Shape{});
  f.take_engine_side(&side);
  FollowedDrafts oracle(f, in, 10, got.data(), kRowBound);
  // Row by row, the first drafted row apart from the engine's takes the first near tie that
  // brings it within the bound, while one does: its own 24 nearest first, then the 24 nearest of
  // the rows it reads after. The side counts printed are the kept run's.
  int ties = 0, runs = 1;
  std::vector<double> want = oracle.run();
  qwen4exp_ref::SideCounts counts = f.side_counts();
  for (int64_t off = oracle.off(); off >= 0; off = oracle.off()) {
    const int64_t own = in.drafted[static_cast<size_t>(off)];
    std::vector<NearTie> near = oracle.near_ties(), met;
    std::sort(near.begin(), near.end(), [](const NearTie& a, const NearTie& b) { return a.margin < b.margin; });
    for (const NearTie& t : near)
      if (t.position == own && met.size() < 24) met.push_back(t);
    const size_t mine = met.size();
    for (const NearTie& t : near)
      if (t.position != own && met.size() < mine + 24) met.push_back(t);
    bool taken = false;
    for (const NearTie& tie : met) {
      FollowedDrafts trial = oracle;
      trial.flip(tie.index);
      std::vector<double> l = trial.run();
      ++runs;
      if (trial.off() < 0 || trial.off() > off) {
        oracle = trial;
        want = std::move(l);
        counts = f.side_counts();
        ++ties;
        taken = true;
        break;
      }
    }
    if (!taken) break;
  }
  print_side_counts(counts);
  f.take_engine_side(nullptr);
  ASSERT_EQ(want.size(), got.size());
  // Row d of the drafted rows: the round's of window d (d < the drafting windows), else step 1 + (d - 5) % (steps -
  // 1) of window (d - 5) / (steps - 1).
  const auto name = [&](size_t d) {
    const size_t w = d < drafting.size() ? d : (d - drafting.size()) / static_cast<size_t>(steps - 1);
    const size_t k = d < drafting.size() ? 0 : 1 + (d - drafting.size()) % static_cast<size_t>(steps - 1);
    return "step " + std::to_string(k) + " of the draft at position " +
           std::to_string(drafting[w]->position + drafting[w]->kept - 1);
  };
  double seen = 0, gap = 1e300, final_seen = 0, step_seen = 0, hand_seen = 0;
  const size_t finals = in.drafted.size() * kVocab, hands = finals + in.drafted.size() * kWidth;
  for (size_t d = 0; d < in.drafted.size(); ++d) {
    double worst = 0, final_worst = 0;
    for (int64_t v = 0; v < kVocab; ++v) {
      const size_t i = d * kVocab + static_cast<size_t>(v);
      worst = std::max(worst, std::fabs(want[i] - got[i]));
    }
    for (int64_t x = 0; x < kWidth; ++x) {
      const size_t i = finals + d * kWidth + static_cast<size_t>(x);
      final_worst = std::max(final_worst, std::fabs(want[i] - got[i]));
    }
    EXPECT_LE(worst, kLogitBound) << name(d);
    EXPECT_LE(final_worst, kRowBound) << "the final-read row of " << name(d);
    (d < drafting.size() ? seen : step_seen) = std::max(d < drafting.size() ? seen : step_seen, worst);
    final_seen = std::max(final_seen, final_worst);
    std::vector<double> sorted(want.begin() + static_cast<std::ptrdiff_t>(d * kVocab),
                               want.begin() + static_cast<std::ptrdiff_t>((d + 1) * kVocab));
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    EXPECT_GE(sorted[0] - sorted[1], 10 * kLogitBound) << name(d);
    gap = std::min(gap, sorted[0] - sorted[1]);
  }
  for (size_t h = 0; h < in.handed.size(); ++h) {
    double worst = 0;
    for (int64_t x = 0; x < row; ++x) {
      const size_t i = hands + h * static_cast<size_t>(row) + static_cast<size_t>(x);
      worst = std::max(worst, std::fabs(want[i] - got[i]));
    }
    EXPECT_LE(worst, kRowBound) << "the row handed to " << name(drafting.size() + h);
    hand_seen = std::max(hand_seen, worst);
  }
  // Each step drafts the id its logits pick.
  for (size_t w = 0; w < drafting.size(); ++w)
    for (int32_t k = 0; k < steps; ++k) {
      const size_t d = k == 0 ? w : drafting.size() + w * static_cast<size_t>(steps - 1) + static_cast<size_t>(k - 1);
      const auto top = std::max_element(want.begin() + static_cast<std::ptrdiff_t>(d * kVocab),
                                        want.begin() + static_cast<std::ptrdiff_t>((d + 1) * kVocab));
      EXPECT_EQ(drafting[w]->drafts[static_cast<size_t>(k)], top - (want.begin() + static_cast<std::ptrdiff_t>(d * kVocab)))
          << name(d);
    }
  std::printf(
      "the MTP drafts: %zu rounds' rows within %.2g of their largest logit and %zu further steps' within %.2g "
      "(bound %.2g), top two at least %.3g apart; their final-read rows within %.2g of their largest (bound "
      "%.2g); the rows handed to the steps within %.2g (bound %.2g); %d near ties taken the engine's way (%d runs "
      "of the reference)\n",
      drafting.size(), seen, in.drafted.size() - drafting.size(), step_seen, kLogitBound, gap, final_seen,
      kRowBound, hand_seen, kRowBound, ties, runs);
}

}  // namespace trevik::test::mtp_follow
