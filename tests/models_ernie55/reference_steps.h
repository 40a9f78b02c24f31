// The ernie55 forward's steps held to the reference forward in tests/support/ernie55 (fp16
// caches, or fp8 ones where the reference reads them so, `cache_fp8`): a session's cache rows offered to the reference's steps and taken into them, a
// window's logits at the windows' bound, a generated step's pick, and a prompt chunk's rows in
// the chunk's own form.
#pragma once

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "model/session_args.h"
#include "models/ernie55/session_impl.h"
#include "tests/support/ernie55/forward_ref.h"

namespace trevik::test {

using RefForm = testing_support::ernie55::ForwardRef::Form;
using RefDecision = testing_support::ernie55::ForwardRef::Decision;

// A chunk's cache rows lie within this of their largest value (`follow_chunk`): half an fp16
// step of it is 2^-11 = 4.9e-4, and a block row whose one BF16 input sits at a midpoint 3.1e-4
// at most.
inline constexpr double kChunkApart = 5e-4;
inline constexpr int kChunkTurns = 2, kChunkTrials = 16;

// The cache rows a session keeps of position p (synchronised first; fp16 halves, or fp8 rows
// where the reference reads fp8 caches), offered to the reference's next step: each HCA
// layer's window row and, when p closes a compressed block, the block's row; the MLA layer's
// latent row.
struct PositionRows {
  std::vector<std::vector<uint8_t>> rows, blocks;
};
inline PositionRows offer_position(models::ernie55::ErnieSession& s, testing_support::ernie55::ForwardRef& ref, int64_t p) {
  PositionRows out;
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  out.rows.resize(static_cast<size_t>(ref.layer_count()));
  out.blocks.resize(out.rows.size());
  for (int l = 0; l < ref.layer_count(); ++l) {
    std::vector<uint8_t>& row = out.rows[static_cast<size_t>(l)];
    std::vector<uint8_t>& block = out.blocks[static_cast<size_t>(l)];
    const int ratio = ref.layer_ratio(l);
    if (ratio >= 1) {
      const auto& c = s.hca_caches()[static_cast<size_t>(l)];
      const size_t n = ref.row_bytes(512);
      row.resize(n);
      EXPECT_EQ(cudaMemcpy(row.data(), static_cast<uint8_t*>(c.win_cache) + (p % s.hca_window()) * n, n,
                           cudaMemcpyDeviceToHost), cudaSuccess);
      if ((p + 1) % ratio == 0) {
        block.resize(n);
        EXPECT_EQ(cudaMemcpy(block.data(), static_cast<uint8_t*>(c.comp_cache) + ((p + 1) / ratio - 1) * n, n,
                             cudaMemcpyDeviceToHost), cudaSuccess);
      }
    } else {
      const auto& c = s.dsa_caches()[static_cast<size_t>(l)];
      const size_t n = ref.row_bytes(576);
      row.resize(n);
      EXPECT_EQ(cudaMemcpy(row.data(), static_cast<uint8_t*>(c.kv) + p * n, n, cudaMemcpyDeviceToHost), cudaSuccess);
    }
    ref.offer_rows(l, row.data(), block.empty() ? nullptr : block.data());
  }
  return out;
}

// Takes the offered rows into the reference after its step: each within rounding of the
// reference's own (gap at most 1: fp16 values next to a rounding point, fp8 cells within
// `kNoise` of rounding to the engine's) or the test fails.
inline void take_position(testing_support::ernie55::ForwardRef& ref, const PositionRows& r, const std::string& turns) {
  for (int l = 0; l < ref.layer_count(); ++l) {
    const std::vector<uint8_t>& block = r.blocks[static_cast<size_t>(l)];
    const double g = ref.take_rows(l, r.rows[static_cast<size_t>(l)].data(), block.empty() ? nullptr : block.data(), 1.0);
    EXPECT_TRUE(std::isfinite(g)) << "layer " << l << ": cache rows apart from the reference's (gap "
                                  << ref.last_gap() << ", " << ref.last_apart() << " of the largest value)" << turns;
  }
}

inline std::string turn_text(const std::vector<RefDecision>& turned) {
  std::string t;
  for (const auto& d : turned) t += std::string("; ") + d.what + " " + std::to_string(d.margin) + " from its midpoint";
  return t;
}

// A window's logits (fp16 caches) against the reference's step read as `next_as` follows the
// engine: within 1e-6 of the largest |logit| (float sums of a few hundred terms through three
// layers; seen 1.1e-7 to 1.4e-7), at most 3 decisions turned. The reference's logits.
// x1.01 on the first MoE layer's first pick's output: 2.1e-2 to 3.0e-2; on a head's values 3.3e-2 to 5.8e-2.
inline std::vector<double> window_step(testing_support::ernie55::ForwardRef& ref, int32_t token,
                                       const std::vector<float>& logits, const PositionRows& rows, double& bound) {
  double escale = 0;
  for (float v : logits) escale = std::max(escale, std::fabs(double(v)));
  bound = 1e-6 * escale;
  std::vector<RefDecision> turned;
  const std::vector<double> want = ref.next_as(token, logits, bound, 4, 200, &turned);
  EXPECT_EQ(want.size(), 2048u);
  if (want.size() != logits.size()) return want;
  const std::string turns = turn_text(turned);
  EXPECT_LE(turned.size(), 3u) << turns;
  double diff = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(std::isfinite(logits[i]));
    diff = std::max(diff, std::fabs(want[i] - logits[i]));
  }
  EXPECT_GT(escale, 0.5);
  std::printf("ernie55 window: within %.2g of the largest logit (bound 1e-6), %zu near decisions taken the engine's "
              "way\n",
              escale > 0 ? diff / escale : diff, turned.size());
  EXPECT_LE(diff, bound) << "scale " << escale << ", " << ref.near().size() << " decisions near a midpoint" << turns;
  take_position(ref, rows, turns);
  return want;
}

// A generated step: the reference's best two stand more than ten times the bound apart, so the
// greedy pick must be the reference's. The reference's pick.
inline int32_t generated_pick(const std::vector<double>& want, double bound, int32_t pick) {
  std::vector<double> top = want;
  std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<double>());
  const int32_t best = static_cast<int32_t>(std::max_element(want.begin(), want.end()) - want.begin());
  EXPECT_GT(top[0] - top[1], 10 * bound);
  EXPECT_EQ(pick, best);
  return best;
}

// A prompt chunk of `prompt.size()` rows that session s has read from position `start`, against
// the reference read in the chunk's own form (the reference has read the positions before it):
// each chunk row's cache rows are taken into the reference, which reads as windows afterwards.
// `queries` holds the chunk's float HCA query rows by layer (`capture_queries`; empty: none):
// the wide HCA attention rounds its queries to fp16, and the engine's float queries and the
// reference's lie about 2e-7 apart, so without them a few of a row's 4,096 query codes round
// the other way (seen 1 to 9 a row, each within 1.3e-7 of its midpoint); where one moves a
// softmax weight across an fp16 midpoint, the head's output moves by 2e-4 and the q8_1 codes of
// the output products carry it to 1% and 2.5% of the next layers' rows, which no single turned
// decision follows. With the engine's queries the reference rounds them as the engine does; a
// tile's fp16 softmax weight within float error of its midpoint (`kWeightNoise`) and the 8-bit
// codes near theirs are turned the engine's way where the rows show them (`next_as`, counted),
// and a chunk's block rows are the engine's within 1e-3 (`attend_hca`: BF16 compressor inputs
// of earlier steps at midpoints). So every row of a chunk is the reference's to fp16 rounding in
// every layer (`f16_row_gap` at most 1: within one fp16 step of each value; seen in every row of
// the three chunks held so, 0 near decisions turned), and every cache row, a block row beyond
// fp16 rounding included (one BF16 input at a midpoint moves it by 2.4e-4 to 3.1e-4), within
// `kChunkApart` of its largest value (seen 3.5e-4 at most). A fault that moves one attention head's output by 1% parts every row (seen: 9 of 9,
// 1.3% and 2.3% behind one and two attentions), as does one routed expert's output moved by 1%
// (9 of 9). (The rows are taken whatever they are: the windows after the chunk then read the
// same past on both sides.)
//
// With `features` (the drafter's feature rows the chunk left: per row the stream means after
// each of `feature_layers`, E values each) the reference's step gives its stream means in place
// of its logits and the follow search steers by them too (within `kFeatureSteer` of the row's
// largest value: float sums through three layers lie some 1e-7 of it apart), so a near code of
// a layer whose rows no later cache row reads (the last layer's routed experts) is taken the
// engine's way where the features show it; `feature_apart` receives, per feature layer, the
// largest difference over the chunk's rows relative to the largest |value| there.
inline constexpr double kFeatureSteer = 1e-5;
inline constexpr int kFeatureTrials = 400;
inline void follow_chunk(models::ernie55::ErnieSession& s, testing_support::ernie55::ForwardRef& ref,
                         const std::vector<int32_t>& prompt, int64_t start, RefForm form,
                         const std::vector<std::vector<float>>& queries = {},
                         const std::vector<float>* features = nullptr, const std::vector<int>& feature_layers = {},
                         std::vector<double>* feature_apart = nullptr) {
  EXPECT_GE(s.hca_window(), static_cast<int64_t>(prompt.size()));
  ref.read_as(form);
  const size_t width = features != nullptr && !prompt.empty() ? features->size() / prompt.size() : 0;
  const size_t part = feature_layers.empty() ? 0 : width / feature_layers.size();
  std::vector<double> f_scale(feature_layers.size(), 0.0), f_diff(feature_layers.size(), 0.0);
  if (features != nullptr) ref.return_means(feature_layers);
  size_t parted = 0, turns = 0, pool_turns = 0, pool_near = 0;
  double worst = 0;
  std::string which;
  for (size_t p = 0; p < prompt.size(); ++p) {
    SCOPED_TRACE(testing::Message() << "chunk row " << p);
    const PositionRows rows = offer_position(s, ref, start + static_cast<int64_t>(p));
    for (size_t l = 0; l < queries.size(); ++l)
      if (!queries[l].empty()) {
        const size_t row = queries[l].size() / prompt.size();
        ref.offer_queries(static_cast<int>(l), queries[l].data() + p * row);
      }
    // The engine's fp16 queries, attention weights and 8-bit codes where the rows show them (a
    // turn or two near a midpoint, a few trial readings: a chunk row has no logits to steer by).
    std::vector<RefDecision> turned;
    std::vector<float> engine;
    double steer = 0.0;
    if (features != nullptr) {
      engine.assign(features->begin() + static_cast<std::ptrdiff_t>(p * width),
                    features->begin() + static_cast<std::ptrdiff_t>((p + 1) * width));
      for (float v : engine) steer = std::max(steer, kFeatureSteer * std::fabs(double(v)));
    }
    const std::vector<double> got =
        ref.next_as(prompt[p], engine, steer, kChunkTurns, features != nullptr ? kFeatureTrials : kChunkTrials, &turned);
    EXPECT_FALSE(got.empty());
    turns += turned.size();
    for (const RefDecision& d : turned) pool_turns += std::string(d.what).find("pool") != std::string::npos ? 1 : 0;
    for (const RefDecision& d : ref.near()) pool_near += std::string(d.what).find("pool") != std::string::npos ? 1 : 0;
    if (features != nullptr && got.size() == width)
      for (size_t i = 0; i < width; ++i) {
        const size_t k = i / part;
        f_scale[k] = std::max(f_scale[k], std::fabs(got[i]));
        f_diff[k] = std::max(f_diff[k], std::fabs(got[i] - engine[i]));
      }
    bool row_parted = false;
    for (int l = 0; l < ref.layer_count(); ++l) {
      const std::vector<uint8_t>& block = rows.blocks[static_cast<size_t>(l)];
      ref.take_rows(l, rows.rows[static_cast<size_t>(l)].data(), block.empty() ? nullptr : block.data(), INFINITY);
      worst = std::max(worst, ref.last_apart());
      EXPECT_LE(ref.last_apart(), kChunkApart) << "layer " << l << " (row gap " << ref.last_row_gap()
                                               << ", block gap " << ref.last_block_gap() << ")";
      if (ref.last_block_gap() > 1.0)
        which += " " + std::to_string(p) + "/" + std::to_string(l) + " block:" + std::to_string(ref.last_apart());
      if (ref.last_row_gap() > 1.0) {
        row_parted = true;
        which += " " + std::to_string(p) + "/" + std::to_string(l) + ":" + std::to_string(ref.last_apart()) +
                 " (gap " + std::to_string(ref.last_row_gap()) + ")";
      }
    }
    parted += row_parted ? 1 : 0;
  }
  EXPECT_EQ(parted, 0u) << "rows/layers apart (of their largest value):" << which;
  std::printf("ernie55 chunk from %lld: %zu of %zu rows within cache rounding of the reference (worst %.2g of a "
              "row's largest value), %zu near decisions taken the engine's way (%zu of the CPU pool's %zu near "
              "codes and scales)\n",
              static_cast<long long>(start), prompt.size() - parted, prompt.size(), worst, turns, pool_turns, pool_near);
  if (features != nullptr) {
    if (feature_apart != nullptr) feature_apart->clear();
    for (size_t k = 0; k < feature_layers.size(); ++k) {
      EXPECT_GT(f_scale[k], 0.0) << "feature layer " << feature_layers[k];
      const double apart = f_scale[k] > 0 ? f_diff[k] / f_scale[k] : INFINITY;
      std::printf("ernie55 chunk features after layer %d: within %.2g of their largest value\n", feature_layers[k],
                  apart);
      if (feature_apart != nullptr) feature_apart->push_back(apart);
    }
    ref.return_means({});
  }
  ref.read_as(RefForm::windows);
}

// One-token windows from position `at`: `token`, then each window's pick, `steps` in all, each
// in step with the reference (`window_step`) and its pick the reference's (`generated_pick`).
// The picks and each window's logits; `wants` (when given) the reference's.
inline void follow_windows(models::ernie55::ErnieSession& s, testing_support::ernie55::ForwardRef& ref,
                           int32_t token, int64_t at, int steps, std::vector<int32_t>& ids,
                           std::vector<std::vector<float>>& all_logits,
                           std::vector<std::vector<double>>* wants = nullptr) {
  std::vector<float> logits(2048);
  for (int k = 0; k < steps; ++k, ++at) {
    SCOPED_TRACE(testing::Message() << "window at " << at);
    int32_t last = -1;
    model::DecodeRequest w;
    w.tokens = &token;
    w.count = 1;
    w.position = at;
    w.last_pick = &last;
    w.logits = logits.data();
    const model::Result d = s.decode_window(w);
    EXPECT_EQ(d.code, 0) << d.message;
    if (d.code != 0) return;
    const PositionRows rows = offer_position(s, ref, at);
    double bound = 0;
    const std::vector<double> want = window_step(ref, token, logits, rows, bound);
    if (want.size() != logits.size()) return;
    ids.push_back(last);
    all_logits.push_back(logits);
    if (wants != nullptr) wants->push_back(want);
    generated_pick(want, bound, last);
    token = last;
  }
}

}  // namespace trevik::test
