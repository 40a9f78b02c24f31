// What a window of an inkling2 session left on its card for the reference to follow (FP16
// caches): each visit's attention output projection and experts' sum (the rings of its cache's
// convolutions, 19 positions), its FFN input (one- and two-row windows keep one a visit), every
// state row and each visit cache's key and value rows of the row's position.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "models/inkling2/prompt.h"
#include "models/inkling2/session.h"
#include "tests/support/inkling2/reference.h"

namespace trevik::models::inkling2::testing_rows {

constexpr int kWidth = 2304;

// Each cache's FP16 key and value rows of position `p` (empty past the rows it holds).
inline void add_cache_rows(const Session& s, int64_t p, test::Inkling2Reference::Seen& seen) {
  for (const KvCache& c : s.caches()) {
    std::vector<uint16_t> k(1024), v(1024);
    if (p < c.rows) {
      cudaMemcpy(k.data(), static_cast<const uint8_t*>(c.k) + p * 2048, 2048, cudaMemcpyDeviceToHost);
      cudaMemcpy(v.data(), static_cast<const uint8_t*>(c.v) + p * 2048, 2048, cudaMemcpyDeviceToHost);
    } else {
      k.clear();
      v.clear();
    }
    seen.keys.push_back(std::move(k));
    seen.values.push_back(std::move(v));
  }
}

// Each visit's rows of position p in its cache's rings (the output projection's and the
// experts' sum's, 19 positions).
inline void add_ring_rows(const Session& s, const test::Inkling2Reference& ref, int64_t p,
                          test::Inkling2Reference::Seen& seen) {
  for (int v = 0; v < ref.visit_count(); ++v) {
    const KvCache& c = s.caches().at(static_cast<size_t>(ref.cache_of(v)));
    std::vector<float> projected(kWidth), moe(kWidth);
    cudaMemcpy(projected.data(), static_cast<const float*>(c.width[0]) + (p % 19) * kWidth, kWidth * 4,
               cudaMemcpyDeviceToHost);
    cudaMemcpy(moe.data(), static_cast<const float*>(c.width[1]) + (p % 19) * kWidth, kWidth * 4,
               cudaMemcpyDeviceToHost);
    seen.projected.push_back(std::move(projected));
    seen.moe.push_back(std::move(moe));
  }
}

// Row `row` of a window of `rows` rows at positions from `first`; `logits` the window's last
// row's logits (empty for the other rows).
inline test::Inkling2Reference::Seen seen_rows(const Session& s, const test::Inkling2Reference& ref, int rows,
                                               int row, int64_t first, const std::vector<float>& logits) {
  const int visits = ref.visit_count();
  cudaDeviceSynchronize();
  test::Inkling2Reference::Seen seen;
  const auto copy = [](const void* from, uint64_t values) {
    std::vector<float> v(values);
    cudaMemcpy(v.data(), from, values * 4, cudaMemcpyDeviceToHost);
    return v;
  };
  const Scratch& scratch = s.scratch();
  if (rows <= 2)
    for (int v = 0; v < visits; ++v)
      seen.ffn_inputs.push_back(copy(static_cast<const float*>(scratch.entry[40]) + (2 * v + row) * kWidth, kWidth));
  for (int id = 0; id < 8; ++id)
    seen.states.push_back(copy(static_cast<const float*>(scratch.entry[id]) + static_cast<int64_t>(row) * kWidth, kWidth));
  const int64_t p = first + row;
  add_ring_rows(s, ref, p, seen);
  add_cache_rows(s, p, seen);
  if (row == rows - 1) seen.logits = logits;
  return seen;
}

// Row `row` of the prompt reader's last chunk (of `rows` rows from `first`) as the read left it
// on the card: each visit's attention output projection and experts' sum from its cache's
// convolution rings (which keep the chunk's last 19 positions), the raw key and value
// projections of each cache from its rings (the same positions), the last visit's FFN input (the
// reader's rows hold one visit at a time: only the last stays), every state row (each state's
// slot holds the rows its visit wrote) and each visit cache's key and value rows.
// With `kept` (the rows the chunk handed a test's receiver as it ran), every visit's FFN input,
// projection and experts' sum come from there instead, at every row of the chunk.
inline test::Inkling2Reference::Seen seen_reader_rows(const Prompt& prompt, const Session& s,
                                                      const test::Inkling2Reference& ref, int rows, int row,
                                                      int64_t first, const PromptVisitRows* kept = nullptr) {
  const int visits = ref.visit_count();
  cudaDeviceSynchronize();
  test::Inkling2Reference::Seen seen;
  const auto copy = [](const void* from, uint64_t values) {
    std::vector<float> v(values);
    cudaMemcpy(v.data(), from, values * 4, cudaMemcpyDeviceToHost);
    return v;
  };
  const int64_t p = first + row;
  seen.ffn_inputs.resize(static_cast<size_t>(visits));
  seen.ffn_inputs.back() = copy(static_cast<const float*>(prompt.slot(12)) + static_cast<int64_t>(row) * kWidth, kWidth);
  for (int id = 0; id < 8; ++id)
    seen.states.push_back(copy(static_cast<const float*>(prompt.slot(id)) + static_cast<int64_t>(row) * kWidth, kWidth));
  seen.projected.resize(static_cast<size_t>(visits));
  seen.moe.resize(static_cast<size_t>(visits));
  if (row >= rows - 19)
    for (int v = 0; v < visits; ++v) {
      const KvCache& c = s.caches().at(static_cast<size_t>(ref.cache_of(v)));
      seen.projected[static_cast<size_t>(v)] = copy(static_cast<const float*>(c.width[0]) + (p % 19) * kWidth, kWidth);
      seen.moe[static_cast<size_t>(v)] = copy(static_cast<const float*>(c.width[1]) + (p % 19) * kWidth, kWidth);
    }
  // The raw key and value projections, from the rings the same 19 positions.
  for (const KvCache& c : s.caches()) {
    const bool kept_here = row >= rows - 19;
    seen.raw_keys.push_back(kept_here ? copy(static_cast<const float*>(c.state[0]) + (p % 19) * 1024, 1024)
                                      : std::vector<float>());
    seen.raw_values.push_back(kept_here ? copy(static_cast<const float*>(c.state[1]) + (p % 19) * 1024, 1024)
                                        : std::vector<float>());
  }
  if (kept != nullptr) {
    EXPECT_EQ(kept->first, first);
    EXPECT_EQ(kept->rows, rows);
    const auto row_of = [&](const std::vector<std::vector<float>>& all, int v) {
      if (static_cast<size_t>(v) >= all.size() || all[static_cast<size_t>(v)].size() != static_cast<size_t>(rows) * kWidth)
        return std::vector<float>();
      const float* from = all[static_cast<size_t>(v)].data() + static_cast<int64_t>(row) * kWidth;
      return std::vector<float>(from, from + kWidth);
    };
    for (int v = 0; v < visits; ++v) {
      seen.ffn_inputs[static_cast<size_t>(v)] = row_of(kept->ffn_input, v);
      seen.projected[static_cast<size_t>(v)] = row_of(kept->projected, v);
      seen.moe[static_cast<size_t>(v)] = row_of(kept->moe, v);
    }
  }
  add_cache_rows(s, p, seen);
  return seen;
}

// How close the windows follow the reference once it takes the engine's side of the decisions
// within float error of a midpoint: both round the same values at the same points, the engine
// summing 2304-term rows in float where the reference sums in double, which leaves every row a
// few 1e-7 of its largest value apart and the logits as near (observed over the folder's tests,
// whose packs' attention is conditioned, test::condition_attention: every row within 6.0e-7,
// the logits within 8.3e-7 of the largest |logit|; on the small-norm packs before, 7e-7 and
// 1.6e-6). A missed rounding point or a wrong formula moves a row by far more than these.
// x1.01 on one routed pick's output or one head's values (small-norm packs): worst rows 4.9e-2 to
// 0.16, logits 2.2e-2 to 6.7e-2. On the conditioned packs, in the reference: one KV head's value
// rows x1.01 in its attention (both forms), each test's worst rows 3.8e-2 to 0.22, logits 5.9e-3
// to 0.44; each visit's first routed pick's output x1.01, rows 3.4e-2 to 0.17, logits 7.2e-3 to
// 8.0e-2.
constexpr double kRowBound = 3e-6;
constexpr double kLogitBound = 5e-6;

// The reference's side of a position's near ties, in the test's output: the rounding decisions
// (8-bit codes and their FP16 block scales, FP16 query values and probabilities) within 2e-6 of
// their row's largest value of a midpoint (some 17 float units: the engine's float sums stand
// that far from this forward's double ones) that it took the engine's way, and the cache values
// it took as the engine stored them (an FP16 rounding of a value within that noise of its own).
// The experts' routing needs no such turn: the conditioned biases stand 1.5 apart and the scores
// lie in [0, 1], so the chosen experts lead the others by 0.5 at least.
inline void count_ties(int64_t position, size_t turned, int64_t taken) {
  if (turned > 0 || taken > 0)
    std::printf("[ reference ] position %lld: %zu decisions turned, %lld cache values taken the engine's way\n",
                static_cast<long long>(position), turned, static_cast<long long>(taken));
}

// The largest difference of `seen` from `want` over want's largest value.
inline double apart(const std::vector<double>& want, const std::vector<float>& seen) {
  double worst = want.size() == seen.size() ? 0.0 : INFINITY, mag = 0;
  for (size_t i = 0; i < want.size() && i < seen.size(); ++i) {
    worst = std::max(worst, std::isfinite(seen[i]) ? std::fabs(want[i] - seen[i]) : INFINITY);
    mag = std::max(mag, std::fabs(want[i]));
  }
  return worst / mag;
}

// The reference reads `position` after the engine with what `seen` holds of it (step_as, its
// search for the engine's side of the decisions near a midpoint bounded by `turns` and
// `trials`), and each row it holds is checked: every visit's FFN input, ring rows and written
// state within kRowBound (those `seen` has), every cache value its rounding of the reference's,
// the logits within kLogitBound. The reference's logits.
inline std::vector<double> hold_seen(test::Inkling2Reference& ref, int32_t token, int64_t position,
                                     const test::Inkling2Reference::Seen& seen, int turns, int trials) {
  std::vector<test::Inkling2Reference::Decision> turned;
  std::vector<double> want = ref.step_as(token, seen, kRowBound, kLogitBound, turns, trials, &turned);
  std::ostringstream why;
  why << "position " << position << ", " << turned.size() << " decisions turned; " << ref.closest_tie();
  count_ties(position, turned.size(), ref.kv_taken());
  EXPECT_EQ(ref.kv_apart(), 0.0) << why.str();
  for (int v = 0; v < ref.visit_count(); ++v) {
    const size_t i = static_cast<size_t>(v);
    if (!seen.ffn_inputs.empty()) {
      EXPECT_LE(apart(*ref.ffn_input(v), seen.ffn_inputs[i]), kRowBound) << "visit " << v << ", " << why.str();
    }
    EXPECT_LE(apart(*ref.projected(v), seen.projected[i]), kRowBound) << "visit " << v << ", " << why.str();
    EXPECT_LE(apart(*ref.moe(v), seen.moe[i]), kRowBound) << "visit " << v << ", " << why.str();
    if (!seen.states.empty()) {
      EXPECT_LE(apart(*ref.output(v), seen.states[static_cast<size_t>(ref.written_state(v))]), kRowBound)
          << "visit " << v << ", " << why.str();
    }
  }
  if (!seen.logits.empty()) {
    EXPECT_LE(apart(want, seen.logits), kLogitBound) << why.str();
  }
  return want;
}

// The reference reads the position of row `row` of the session's last window (of `rows` rows
// from `first`) after the engine: every row of every visit within kRowBound, every cache value
// its rounding of the reference's, and with `logits` (the last row's) the logits within
// kLogitBound. The reference's logits. `turns` and `trials` bound the search for the engine's
// side of the decisions near a midpoint (step_as): a position whose window reads many rows of
// windows wider than two may need more of them.
inline std::vector<double> follow(test::Inkling2Reference& ref, const Session& s, int32_t token, int rows, int row,
                                  int64_t first, const std::vector<float>& logits, int turns = 8,
                                  int trials = 150) {
  return hold_seen(ref, token, first + row,
                   seen_rows(s, ref, rows, row, first, row == rows - 1 ? logits : std::vector<float>()), turns,
                   trials);
}

// Reads `prompt` from position 0 in windows of the given lengths, each row followed by the
// reference (follow, without logits).
inline void read_in_windows(test::Inkling2Reference& ref, Session& s, const std::vector<int32_t>& prompt,
                            std::initializer_list<int> lengths) {
  int first = 0;
  for (const int rows : lengths) {
    model::DecodeRequest w;
    w.tokens = prompt.data() + first;
    w.count = rows;
    w.position = first;
    ASSERT_TRUE(s.decode_window(w).ok());
    for (int r = 0; r < rows; ++r) follow(ref, s, prompt[static_cast<size_t>(first + r)], rows, r, first, {});
    first += rows;
  }
}

// The reference reads the position of a one-row window over a layer split after the engine:
// the rows every visit's cache keeps, on whichever card it lives (the output projection's and
// experts' sum's rings, the key and value rows of the position), and the logits. The visits'
// FFN inputs and states stay in each card's own scratch and are not read. Every ring row within
// kRowBound, every cache value its rounding of the reference's, the logits within kLogitBound.
// The rows tell the search (step_as) which visit first parts from the engine's, so that it turns
// the decisions of that visit: with the logits alone it has every near decision of the position
// to try, some 3,000, and 150 trials missed the two that a pack of conditioned attention needs
// (test::condition_attention; the logits 2.4e-2 apart without them). Observed after the split
// read: the ring rows within 1.5e-7 of their largest value, the logits within 1.2e-7 of the
// largest (1.7e-7 on the small-norm packs); one KV head's value rows scaled by 1.01 in the
// reference's window attention put the rings 5.8e-3 to 6.6e-2 and the logits 2.5e-2 apart.
// The reference's logits.
inline std::vector<double> follow_over_cards(test::Inkling2Reference& ref, const Session& s, int32_t token,
                                             int64_t position, const std::vector<float>& logits, int turns = 8,
                                             int trials = 150) {
  cudaDeviceSynchronize();
  test::Inkling2Reference::Seen seen;
  add_ring_rows(s, ref, position, seen);
  add_cache_rows(s, position, seen);
  seen.logits = logits;
  return hold_seen(ref, token, position, seen, turns, trials);
}

// A window's greedy pick against the reference's logits `want` that followed it: their best two
// stand more than ten times kLogitBound apart (of the largest logit), so that no difference the
// bound allows could reorder them, and the pick is the best.
inline void expect_pick(const std::vector<double>& want, int32_t pick, const std::string& what) {
  double gap = 0, mag = 0;
  const int32_t best = test::argmax(want, &gap);
  for (double v : want) mag = std::max(mag, std::fabs(v));
  EXPECT_GT(gap, 10 * kLogitBound * mag) << what;
  EXPECT_EQ(pick, best) << what;
}

// The reference carrying on from the prompt reader's rows (`carry_on_from_engine`): every stage of
// every visit is held to what it makes of the reader's own inputs. The rows made without a product
// of rounded values (the FFN input: mixes, convolutions, norms and the controllers) or of exactly
// the reader's codes (the experts' sum over the reader's FFN input) stand as far as a float sum of
// 2,304 terms from a double one: kCarriedRowBound (observed 2.8e-6 and 7.9e-7; at most 3.7e-6 on
// the packs of conditioned attention). The raw and output projections are products of 8-bit planes
// of rows the reference computes itself, within float error of the reader's: a code there (or an
// FP16 query value or probability of the attention) taken the other way at a midpoint moves a raw
// projection by up to some 2.5e-4 of its largest value, and so a cache value by up to 2 FP16 steps
// of its row's largest value (kCarriedKvSteps counts in those steps; observed 1.5), and an output
// projection by up to some 2.8e-3 (observed; 3.1e-3 on the conditioned packs). Following those
// decisions (step_as's turns) brings all but a few rows within 1.5e-5, but at some 25 CPU-s more a
// 20-row read. A wrong formula in a stage moves its row by a large part of itself. The raw
// projections' own input codes within the noise of a midpoint are taken the reader's way where that
// brings them nearer the reader's (counted in the output: 30 positions of the folder's reads take
// one or two), which leaves them as far apart as float sums of 2,304 terms from double ones:
// kCarriedRawBound (observed at most 1.6e-6; 1.4e-6 on the conditioned packs, where two codes not
// taken put them 5.2e-4 apart); one head's value rows scaled by 1.01 in the reference put them
// 9.9e-3 apart (2.4e-2 and more on the conditioned packs).
// Following the reader's projections row by row instead (Inkling2Reference::follow_projection: each
// visit's attention read again with one near decision turned, the projection's input codes taken by
// their exact effect) brings them within 2.7e-5 (observed, 1.4e-5 on the conditioned packs; the
// rest are decisions beyond the tries) at some 0.3 CPU-s a 20-row read: kFollowedProjectionBound.
// One head's value rows or attention output scaled by 1.01 move a projection by 2e-3 and more.
constexpr double kCarriedRowBound = 6e-6;
constexpr double kCarriedRawBound = 1e-5;
constexpr double kCarriedProjectionBound = 4e-3;
constexpr double kFollowedProjectionBound = 1e-4;
constexpr double kCarriedKvSteps = 3;

// Reads `chunk` into the session with each visit's rows handed to `kept`; the read must succeed
// and go through the prompt reader (a read of windows hands `kept` nothing).
inline void read_through_reader(Session& s, const model::PrefillRequest& chunk, PromptVisitRows& kept) {
  Prompt::set_visit_rows_for_tests(&kept);
  const model::Result read = s.prefill_chunk(chunk);
  Prompt::set_visit_rows_for_tests(nullptr);
  ASSERT_TRUE(read.ok()) << read.message;
  ASSERT_TRUE(s.shared()->prompt) << "the read went through windows";
}

// The reference (fresh, at position `first`) reads the `rows` rows of the reader's last chunk
// carrying on from them, row `r` the token ids[r], each stage held to the bounds above; `kept`
// the rows the chunk handed the test's receiver. With `follow` the output projections follow the
// reader's and are held to kFollowedProjectionBound (the test of the reader's own rows; the tests
// that read through the reader to go on from it keep kCarriedProjectionBound and its cost). The
// reference is left reading as the windows read, no longer carrying on, so that it can follow the
// windows after the read. `after_row`, where given, is called with each row once the reference
// has read it (a test's own checks of the row).
inline void carry_through_reader_rows(test::Inkling2Reference& ref, const Prompt& prompt, const Session& s,
                                      const int32_t* ids, int rows, int64_t first, const PromptVisitRows& kept,
                                      bool follow = false, const std::function<void(int)>& after_row = {}) {
  ref.read_as_reader(true);
  ref.carry_on_from_engine(true);
  ref.follow_projection(follow);
  const double projection_bound = follow ? kFollowedProjectionBound : kCarriedProjectionBound;
  for (int r = 0; r < rows; ++r) {
    test::Inkling2Reference::Seen all = seen_reader_rows(prompt, s, ref, rows, r, first, &kept);
    // A state's slot holds the rows of the last visit that wrote it: the FFN inputs of the visits
    // after each visit hold the states it wrote instead.
    all.states.clear();
    ref.step_as(ids[r], all, INFINITY, INFINITY, 0, 0, nullptr);
    count_ties(first + r, 0, ref.kv_taken());
    if (follow && (ref.codes_taken() > 0 || ref.heads_turned() > 0))
      std::printf("[ reference ] position %lld: %lld codes taken and %lld heads' decisions turned the reader's way\n",
                  static_cast<long long>(first + r), static_cast<long long>(ref.codes_taken()),
                  static_cast<long long>(ref.heads_turned()));
    if (ref.raw_codes_taken() > 0)
      std::printf("[ reference ] position %lld: %lld raw projection codes taken the reader's way\n",
                  static_cast<long long>(first + r), static_cast<long long>(ref.raw_codes_taken()));
    if (ref.experts_taken() > 0)
      std::printf("[ reference ] position %lld: %lld FP16 values of the experts' chain taken the reader's way\n",
                  static_cast<long long>(first + r), static_cast<long long>(ref.experts_taken()));
    std::ostringstream why;
    why << "position " << first + r << "; " << ref.closest_tie();
    // (The rings keep no raw projections of a chunk's rows before its last 19.)
    if (r >= rows - 19) {
      EXPECT_LE(ref.raw_apart(), kCarriedRawBound) << why.str();
    }
    EXPECT_LE(ref.kv_apart(), kCarriedKvSteps) << why.str();
    for (int v = 0; v < ref.visit_count(); ++v) {
      const size_t i = static_cast<size_t>(v);
      EXPECT_LE(apart(*ref.ffn_input(v), all.ffn_inputs[i]), kCarriedRowBound) << "visit " << v << ", " << why.str();
      EXPECT_LE(apart(*ref.moe(v), all.moe[i]), kCarriedRowBound) << "visit " << v << ", " << why.str();
      EXPECT_LE(apart(*ref.projected(v), all.projected[i]), projection_bound) << "visit " << v << ", " << why.str();
    }
    if (after_row) after_row(r);
  }
  ref.read_as_reader(false);
  ref.carry_on_from_engine(false);
  ref.follow_projection(false);
}

}  // namespace trevik::models::inkling2::testing_rows
