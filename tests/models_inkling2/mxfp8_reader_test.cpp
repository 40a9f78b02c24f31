// The prompt reader on random tiny packs whose routed experts are MXFP8 (expert width 128) or
// NVFP4 (expert width 1152): the reader multiplies them through the MXFP8 chain (activations
// quantized to E4M3 with a scale per 32 values) or the NVFP4 chain (two-term FP4 token rows,
// two-term FP4 hidden tiles), the capped SwiGLU inside the gate/up product and fp16 pair rows
// combined; the windows through the grouped decode products over Q8_1 activations. The same 20
// rows read both ways give caches and next logits that agree within the activations' rounding.
// Both reads are held to the reference besides, stage by stage (below). The packs run their
// loop once (4 visits: the prelude, the loop's two layers, the coda): every layer's experts
// already go through the chain once, and a second pass would cost each case a third more for the
// same products.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/loaded_model.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/model.h"
#include "models/inkling2/prompt.h"
#include "models/inkling2/session.h"
#include "tests/models_inkling2/engine_rows.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/reference.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/temp_tree.h"

// A named namespace: this file shares a compile batch with the other tests of the folder.
namespace trevik::models::inkling2::mxfp8_reader {

// Bounds of the two reads against each other. The first visit's keys come before any expert:
// within 2 FP16 steps of their largest value, as for the MMQ chain (observed 8e-4). Later visits:
// E4M3 codes keep 3 mantissa bits where the windows' Q8_1 codes keep 7, so the experts' outputs
// move by a few percent a visit and the moves grow visit by visit: on the MXFP8 pack (its experts
// conditioned, test::condition_experts) every visit's keys within 5% of their largest value
// (observed 1.3%, 1.9% and 2.4% at the second to fourth visits), the next logits within 8% of
// their largest (observed 3.7%). The MXFP8 pack keeps the small-norm attention of
// test::condition_random_weights: with its attention conditioned too (test::condition_attention)
// both reads still follow the reference as below (the windows' rows within 2.5e-7, logits within
// 1.9e-7; the reader's stages within 2.2e-7, its followed projections within 6.2e-6), but the
// sharper attention carries the two chains' different codes on from visit to visit, and the keys
// stand 3.7%, 6.3% and 10.4% apart at the second to fourth visits (the logits 7.3%): a difference
// of the two roundings themselves, which no reference takes away.
constexpr double kFirstVisit = 8e-3, kVisits = 0.05, kLogits = 0.08;
// NVFP4: the reader's FP4 activations keep fewer bits still (E2M1 in two terms under E4M3 group
// scales) against the windows' Q8_1: on the NVFP4 pack (conditioned as the MXFP8 one, and its
// attention as test::condition_attention gives it) every visit's keys within 5% (observed 1.9%,
// 3.8% and 4.4% at the second to fourth visits), the next logits within 8% (observed 3.0%).
constexpr double kNvfp4Visits = 0.05, kNvfp4Logits = 0.08;

// Each read is held to the reference besides. The windows' read (a window of 16 rows and one of
// 4) and the window after it are followed as any window (testing_rows::follow: every row within
// 3e-6 of its largest value, observed 3.0e-7 for MXFP8 and 2.5e-7 for NVFP4; the logits within
// 5e-6, observed 2.1e-7 and 1.7e-7; the best two logits after the read 0.14 and 1.7e-2 of the
// largest apart, more than ten times that, and the window's pick the best). The reader's read
// against the reference (test::Inkling2Reference read as the reader reads, the experts in their
// chain's own roundings), carrying on from the reader's rows as the chunk handed them to the
// test's receiver (testing_rows::carry_through_reader_rows, its bounds): every visit's FFN input
// and experts' sum within 6e-6 of their largest value (observed 2.7e-7 for MXFP8, 2.8e-7 for
// NVFP4), raw key and value projections within 1e-5 (observed 4.2e-7, 4.7e-7), output
// projections, following the reader's decisions near a midpoint, within 1e-4 (observed 8.6e-6
// and 1.4e-6), every cache value the FP16 rounding of the reference's within float error
// (observed: all for MXFP8; for NVFP4 at most one FP16 step of its row's largest value apart,
// bound 3); then the window after the read followed as any window (observed as after the
// windows' read).
// The chains' own roundings are 8-bit and 4-bit codes of exact inputs (the reader's FFN input and
// FP16 hidden values, worked as the chains work them: no float error of a sum reaches them) and
// two FP16 roundings of float sums, the hidden values and each pair's down row. The reference
// takes the reader's side of those within 2e-6 of their row's largest value of a midpoint (some
// 30 float steps of it; the reader's float sums of 2,304 and 128 or 1,152 terms stand that far
// from the reference's double ones), a hidden value by its exact move of the pair's down row, a
// pair value by the element of the experts' sum it moves (only where the sum stands further than
// its float error from the reader's), and counts them in the output (observed: 100 values at 10
// of the 20 positions for MXFP8, 190 at all 20 for NVFP4). Plants, each run and reverted: one
// expert's down rows scaled by 1.01 in the MXFP8 chain (expert 11, chosen at visit 0) put the
// experts' sum 2.8e-3 to 1.1e-2 apart at all 20 positions; one head's attention output scaled by
// 1.01 in the reference's reader attention puts the MXFP8 read's output projections 1.0e-3 to
// 3.8e-3 apart at every visit of every position; the first chosen expert's pair rows of layer 0
// scaled by 1.01 in the reference's NVFP4 chain put the experts' sum 9.6e-4 to 8.2e-3 apart at
// all 20 positions (on the NVFP4 pack before its attention was conditioned); one KV head's value
// rows scaled by 1.01 in the reference's attention (windows' and reader's) put the NVFP4 windows'
// rows 2.5e-3 to 5.3e-2 and their logits 1.4e-2 to 2.8e-2 apart, the reader's followed
// projections 2.3e-3 to 4.8e-3.

double half_value(uint16_t h) {
  const int e = (h >> 10) & 31, f = h & 1023;
  const double v = e == 0 ? std::ldexp(f, -24) : std::ldexp(1024 + f, e - 25);
  return (h & 0x8000) ? -v : v;
}

struct Bounds {
  double first_visit, visits, logits;
};

// Reads 20 rows of a random tiny pack with the given expert types (`conditioned_attention`: its
// attention as test::condition_attention gives it) through windows and then through the reader,
// each read held to the reference, and with `cross` the caches' keys and the next logits of the
// two reads to its bounds.
void read_both_ways(test::Inkling2PackSpec spec, ExpertChain chain, std::optional<Bounds> cross,
                    bool conditioned_attention) {
  test::TempTree tree;
  spec.random_tensors = true;
  spec.loop_count = 1;  // 4 visits
  const std::string path = tree.path("experts.trevik");
  tools::packgen::PackSpec pack = test::inkling2_pack_spec(spec);
  test::condition_random_weights(pack);
  if (conditioned_attention) test::condition_attention(pack);
  test::condition_experts(pack);
  // Only the experts the tokens route to are written: the NVFP4 pack's 128 blobs took a quarter
  // of the case's CPU to write otherwise.
  test::hole_unrouted_experts(pack, spec.experts_used);
  std::string error;
  ASSERT_TRUE(tools::packgen::write_pack(pack, path, error)) << error;
  testing_support::ScopedCards cards("5090");
  model::LoadedSessions loaded;
  std::string log;
  const model::Result started = test::inkling2_start(test::inkling2_request(path), loaded, log);
  ASSERT_TRUE(started.ok()) << started.message << "\n" << log;
  InklingModel& m = *dynamic_cast<InklingModel*>(loaded.model.get());
  Session& s = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
  const InklingGeometry& g = m.pack.geometry;
  ASSERT_EQ(prompt_expert_chain(spec.gate_up_type, spec.down_type, g.width, g.expert_ff, g.expert_count), chain);

  std::vector<int32_t> prompt(20);
  for (int i = 0; i < 20; ++i) prompt[static_cast<size_t>(i)] = (37 * i + 11) % 512;
  const int32_t next = 77;
  constexpr size_t kPlane = 20 * 8 * 128;
  auto read_keys = [&] {
    std::vector<uint16_t> keys(s.caches().size() * kPlane);
    for (size_t vi = 0; vi < s.caches().size(); ++vi)
      EXPECT_EQ(cudaMemcpy(keys.data() + vi * kPlane, s.caches()[vi].k, kPlane * 2, cudaMemcpyDeviceToHost),
                cudaSuccess);
    return keys;
  };
  int32_t pick = -1;
  auto next_logits = [&](std::vector<float>& logits) {
    model::DecodeRequest r;
    r.tokens = &next;
    r.count = 1;
    r.position = 20;
    r.last_pick = &pick;
    r.logits = logits.data();
    const model::Result res = s.decode_window(r);
    ASSERT_TRUE(res.ok()) << res.message;
  };
  std::vector<float> by_windows(512), by_reader(512);
  std::vector<uint16_t> keys_windows;
  {
    // The windows' read (a window of 16 rows and one of 4, the groups a 20-row window runs in:
    // the rings keep a window's last 19 positions) and the window after it, followed by the
    // reference as any window is.
    std::unique_ptr<test::Inkling2Reference> by_reference = test::Inkling2Reference::open(path, error);
    ASSERT_TRUE(by_reference) << error;
    ASSERT_NO_FATAL_FAILURE(testing_rows::read_in_windows(*by_reference, s, prompt, {16, 4}));
    keys_windows = read_keys();
    next_logits(by_windows);
    testing_rows::expect_pick(testing_rows::follow(*by_reference, s, next, 1, 0, 20, by_windows), pick,
                              "the window after the windows' read");
  }

  model::PrefillRequest chunk;
  chunk.ids = prompt.data();
  chunk.count = 20;
  PromptVisitRows kept;
  ASSERT_NO_FATAL_FAILURE(testing_rows::read_through_reader(s, chunk, kept));
  EXPECT_EQ(s.shared()->prompt->chunks_read(), std::vector<int>{20});
  const std::vector<uint16_t> keys_reader = read_keys();
  // (Before the window after the read, which writes its position into the rings.)
  std::unique_ptr<test::Inkling2Reference> ref = test::Inkling2Reference::open(path, error);
  ASSERT_TRUE(ref) << error;
  testing_rows::carry_through_reader_rows(*ref, *s.shared()->prompt, s, prompt.data(), 20, 0, kept, true);
  next_logits(by_reader);
  testing_rows::expect_pick(testing_rows::follow(*ref, s, next, 1, 0, 20, by_reader), pick,
                            "the window after the reader's read");
  if (!cross) {
    s.release_positions(0);
    return;
  }
  const Bounds& bound = *cross;
  for (size_t vi = 0; vi < s.caches().size(); ++vi) {
    double gap = 0, mag = 0;
    for (size_t i = vi * kPlane; i < (vi + 1) * kPlane; ++i) {
      ASSERT_NE(keys_reader[i] & 0x7c00, 0x7c00) << "cache " << vi << " holds an infinity or a NaN at " << i;
      gap = std::max(gap, std::fabs(half_value(keys_reader[i]) - half_value(keys_windows[i])));
      mag = std::max(mag, std::fabs(half_value(keys_windows[i])));
    }
    ASSERT_GT(mag, 0.0) << vi;
    EXPECT_LT(gap, (vi == 0 ? bound.first_visit : bound.visits) * mag) << "cache " << vi;
  }
  double worst = 0, mag = 0;
  for (int v = 0; v < 512; ++v) {
    ASSERT_TRUE(std::isfinite(by_reader[v])) << v;
    worst = std::max<double>(worst, std::fabs(by_reader[v] - by_windows[v]));
    mag = std::max<double>(mag, std::fabs(by_windows[v]));
  }
  EXPECT_LT(worst, bound.logits * mag);
  s.release_positions(0);
}

TEST(Inkling2Mxfp8Reader, TwentyRowsFollowTheWindows) {
  test::Inkling2PackSpec spec;
  spec.gate_up_type = 46;
  spec.down_type = 46;
  read_both_ways(spec, ExpertChain::mxfp8, Bounds{kFirstVisit, kVisits, kLogits}, false);
}

// The MXFP8 chain on a pack whose attention is conditioned too: each read held to the reference
// as above, the two reads' own distance (above) not compared. KV group 0's value rows scaled by
// 1.01 in the reference's attention put the reader's followed projections 2.2e-3 to 4.1e-3 apart
// (bound 1e-4).
TEST(Inkling2Mxfp8Reader, ConditionedAttentionReadsFollowTheReference) {
  test::Inkling2PackSpec spec;
  spec.gate_up_type = 46;
  spec.down_type = 46;
  read_both_ways(spec, ExpertChain::mxfp8, std::nullopt, true);
}

TEST(Inkling2Nvfp4Reader, TwentyRowsFollowTheWindows) {
  test::Inkling2PackSpec spec;
  spec.gate_up_type = 40;
  spec.down_type = 40;
  spec.expert_ff = 1152;  // the only expert width the NVFP4 chain takes (at width 2304)
  spec.experts_used = 4;
  read_both_ways(spec, ExpertChain::nvfp4, Bounds{kFirstVisit, kNvfp4Visits, kNvfp4Logits}, true);
}

}  // namespace trevik::models::inkling2::mxfp8_reader
