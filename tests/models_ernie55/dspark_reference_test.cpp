// The ernie55 DSpark drafter end to end against the plain drafter of tests/support/ernie55
// (dspark_ref.h): context rows fed, blocks drafted by `draft_begin` and `draft_end` on a
// drafter whose weights keep its rows in range, the tokens, confidences and base logits
// compared.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ernie55_fixture.h"
#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/ernie55/adapter.h"
#include "models/ernie55/dspark_impl.h"
#include "models/ernie55/model.h"
#include "models/ernie55/session_impl.h"
#include "tests/support/device_vector.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/ernie55/dspark_ref.h"

namespace trevik::test::dspark_reference_cases {
namespace {

using models::ernie55::Dspark;
using models::ernie55::DsparkBlock;
using models::ernie55::ErnieModel;
using testing_support::ernie55::DsparkRef;

// A main model of two routed HCA layers (only its embedding, head and logit
// transform reach the drafter; its features would come from layer 1) and a two-stage drafter
// of forward scales whose routers (exact in BF16) pick among 32 written experts a stage.
std::string write_drafter_pack(Ernie55Variant& variant, int32_t stages, int32_t block, bool bf16_routers,
                               const char* name) {
  Ernie55PackSpec s;
  s.forward = true;
  s.random_cap = 0;
  s.layers = 2;
  s.first_dense = 0;
  s.ratios = {4, 4};
  s.dspark = true;
  s.dspark_forward = true;
  s.dspark_layers = stages;
  s.dspark_block = block;
  s.dspark_bf16_routers = bf16_routers;
  s.dspark_targets = {1};
  return variant.write(s, name);
}

const std::string& drafter_pack() {
  static Ernie55Variant variant;
  static const std::string path = write_drafter_pack(variant, 2, 7, true, "drafter.trevik");
  return path;
}

// The same main model with a one-stage drafter of blocks of 4 whose router is not exact in BF16
// (the load keeps it F32: the cuBLAS router product).
const std::string& small_drafter_pack() {
  static Ernie55Variant variant;
  static const std::string path = write_drafter_pack(variant, 1, 4, false, "small_drafter.trevik");
  return path;
}

struct Loaded {
  model::LoadedSessions sessions;
  model::Result result;
  ErnieModel* model() { return dynamic_cast<ErnieModel*>(sessions.model.get()); }
};

Loaded load(int cache_slots, int pool_workers, bool split = false, const std::string& pack = drafter_pack()) {
  model::LoadRequest r;
  r.files = {pack};
  r.max_context = 4096;
  r.pool_workers = pool_workers;
  r.spec = 4;
  r.draft_experts = cache_slots;
  r.slots = 2;
  ernie55_cards(r, split ? 1 : 0);
  Loaded out;
  testing::internal::CaptureStderr();
  out.result = models::ernie55::Adapter().start_model(r, out.sessions);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.result.code, 0) << out.result.message << "\n" << log;
  return out;
}

// One block drafted by the drafter and by the reference.
struct Draw {
  int32_t session;
  int32_t token;
  int64_t position;
  int32_t n;
  int32_t rows;  // the block's rows: n clamped to 1 .. 7
};

// The drafter and the reference compute a block's rows in float and double and round them to
// the q8_1 grid before every product: where no value of any row lies at a rounding point the
// two round alike and stay within float sums' error, seen up to 1.3e-7 of a row's largest base
// logit; bound 1e-6 (`kClean`). Where one value lies within float error of a midpoint the
// drafter's float row may round it the other way, and the flipped code moves its product's
// outputs by up to 1/127 of its block's largest value, which the block's attention carries to
// every row of the later stage (1.2% of the scale seen); so the reference reads such a block
// again with its nearest decisions turned the drafter's way (`draft_as`, counted: one turn in
// 2 of the 7 blocks seen) and every block holds the bound. The confidences: 1e-5 (identical to
// six digits seen).
// x1.01 on stage 0's first pick's output moves rows 1.1e-2 to 1.9e-2; on a head's values 1.8e-2 to 3e-2.
constexpr double kClean = 1e-6;
constexpr int kTurns = 2, kTrials = 12;

// Compares one block; true when every row is within `kClean`.
bool compare(Dspark& d, DsparkRef& ref, const Draw& w) {
  SCOPED_TRACE(testing::Message() << "token " << w.token << " at " << w.position << ", " << w.n
                                  << " rows asked");
  Dspark::Impl& im = d.impl();
  std::string error;
  EXPECT_TRUE(d.draft_begin(w.session, w.token, w.position, w.n, nullptr, error)) << error;
  EXPECT_EQ(im.pending_rows, w.rows);
  DsparkBlock got;
  EXPECT_TRUE(d.draft_end(got, {}, error)) << error;
  EXPECT_EQ(got.count, w.rows);
  if (got.count != w.rows) return false;
  const int V = ref.vocab();
  std::vector<float> base(static_cast<size_t>(w.rows) * V);
  EXPECT_EQ(cudaMemcpy(base.data(), im.d_base_logits, sizeof(float) * base.size(), cudaMemcpyDeviceToHost),
            cudaSuccess);
  std::vector<DsparkRef::Decision> turned;
  double apart = 0;
  const DsparkRef::Block want = ref.draft_as(w.token, w.position, w.n, base, kClean, kTurns, kTrials, &turned, &apart);
  EXPECT_EQ(want.count, w.rows);
  if (want.count != w.rows) return false;
  // The routing is decided: no row's fourth pick stands near its fifth in the reference (the
  // scores' float error is about 1e-7).
  EXPECT_GT(want.route_margin, 1e-5);
  std::vector<double> scale(static_cast<size_t>(w.rows)), diff(static_cast<size_t>(w.rows));
  double worst = 0;
  for (int32_t i = 0; i < w.rows; ++i) {
    for (int v = 0; v < V; ++v) {
      const double r = want.base[static_cast<size_t>(i)][static_cast<size_t>(v)];
      const float g = base[static_cast<size_t>(i) * V + v];
      EXPECT_TRUE(std::isfinite(g));
      scale[static_cast<size_t>(i)] = std::max(scale[static_cast<size_t>(i)], std::fabs(r));
      diff[static_cast<size_t>(i)] = std::max(diff[static_cast<size_t>(i)], std::fabs(r - g));
    }
    EXPECT_GT(scale[static_cast<size_t>(i)], 0.5);
    worst = std::max(worst, diff[static_cast<size_t>(i)] / scale[static_cast<size_t>(i)]);
  }
  const bool clean = worst <= kClean;
  const double bound = kClean;
  for (int32_t i = 0; i < w.rows; ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ", base logits apart by "
                                    << diff[static_cast<size_t>(i)] << " of "
                                    << scale[static_cast<size_t>(i)]);
    EXPECT_LE(diff[static_cast<size_t>(i)], bound * scale[static_cast<size_t>(i)]);
    // Confidences in range, neither saturated nor apart from the reference's.
    EXPECT_GT(want.conf[static_cast<size_t>(i)], 0.02);
    EXPECT_LT(want.conf[static_cast<size_t>(i)], 0.98);
    EXPECT_NEAR(got.conf[i], want.conf[static_cast<size_t>(i)], 1e-5);
    // The Markov pick where the best transformed logit leads by more than twice the bound; a
    // near tie picked the other way leaves the later rows on other tokens.
    if (want.margin[static_cast<size_t>(i)] > 2 * bound * scale[static_cast<size_t>(i)]) {
      EXPECT_EQ(got.tokens[i], want.tokens[static_cast<size_t>(i)]);
    }
    if (got.tokens[i] != want.tokens[static_cast<size_t>(i)]) break;
  }
  int decided = 0;
  for (int32_t i = 0; i < w.rows; ++i)
    decided += want.margin[static_cast<size_t>(i)] > 10 * bound * scale[static_cast<size_t>(i)];
  std::printf("ernie55 drafter block: %d rows within %.2g of their largest base logit (bound 1e-6), %zu near "
              "decisions taken the drafter's way, %d rows' best two ten times the bound apart\n",
              w.rows, apart, turned.size(), decided);
  return clean;
}

// Feature rows of 40 positions (values of a stream mean's size) into entry 0 of the drafter and
// into the reference, which then takes the context rows as the drafter stored them, each within
// one fp16 step of its own (a context value that rounded the other way would move every block
// that attends to it).
void feed_context(Dspark& d, DsparkRef& ref) {
  std::string error;
  const int fw = ref.feature_width();
  ASSERT_EQ(fw, static_cast<int>(d.feature_width()));
  std::vector<float> feat(static_cast<size_t>(40) * fw);
  std::mt19937 rng(930);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& x : feat) x = u(rng);
  testing_support::DeviceVector<float> df(feat);
  ASSERT_TRUE(d.window_features(0, 0, 40, df.p, nullptr, error)) << error;
  ref.feed(0, 40, feat.data());
  ASSERT_EQ(cudaStreamSynchronize(d.impl().stream), cudaSuccess);  // the rows stored, on the drafter's card
  for (int st = 0; st < d.stage_count(); ++st) {
    std::vector<uint16_t> ring(256 * 512);
    ASSERT_EQ(
        cudaMemcpy(ring.data(), d.impl().sessions[0].rings[st], ring.size() * 2, cudaMemcpyDeviceToHost),
        cudaSuccess);
    for (int64_t p = 0; p < 40; ++p)
      ASSERT_TRUE(ref.take_ring_row(st, p, ring.data() + p * 512)) << "stage " << st << ", position " << p;
  }
}

// Context in entry 0, entry 1 empty; on one card with a cache of 3 experts a stage and 2 pool
// workers: blocks of 7 and 4 rows inside the held range, a row past a gap and a block with no
// context, then the first block again, some of whose experts the card's cache has promoted
// meanwhile.
TEST(Ernie55DsparkReference, BlocksGiveTheReferenceTokens) {
  testing_support::ScopedCards cards("5090");
  std::string error;
  DsparkRef ref, empty;
  ASSERT_TRUE(ref.open(drafter_pack(), error)) << error;
  ASSERT_TRUE(empty.open(drafter_pack(), error)) << error;
  Loaded l = load(3, 2);
  ASSERT_EQ(l.result.code, 0);
  ASSERT_NE(l.model()->dspark, nullptr);
  Dspark& d = *l.model()->dspark;
  EXPECT_EQ(d.impl().tensors.at("blk.0.ffn_gate_inp.weight").type, 30);
  feed_context(d, ref);
  if (testing::Test::HasFatalFailure()) return;
  int clean = 0;
  clean += compare(d, ref, {0, 5, 40, 7, 7});
  clean += compare(d, ref, {0, 77, 36, 4, 4});
  clean += compare(d, ref, {0, 11, 50, 0, 1});  // past a gap: the context up to 40
  clean += compare(d, empty, {1, 9, 3, 2, 2});  // no context: the block's rows alone
  const int64_t hits = d.impl().cache_hits;
  const bool again = compare(d, ref, {0, 5, 40, 7, 7});
  clean += again;
  // The repeated block ran experts on the card (promoted after their second miss: 5 groups seen)
  // beside the pool's, and the card's grouped products give its rows to float sums' error.
  EXPECT_GT(d.impl().cache_hits, hits);
  EXPECT_TRUE(again);
  EXPECT_EQ(clean, 5);
}

// A one-stage drafter of blocks of 4 on the second card of a split model, no expert cache
// (every expert on the pool, one copy of the outputs) and one pool worker: a block asked for
// 20 rows drafts 4, one past a gap drafts 1.
TEST(Ernie55DsparkReference, OneStageOnTheSecondCardOfASplit) {
  testing_support::ScopedCards cards("5090,5090");
  std::string error;
  DsparkRef ref;
  ASSERT_TRUE(ref.open(small_drafter_pack(), error)) << error;
  Loaded l = load(0, 1, true, small_drafter_pack());
  ASSERT_EQ(l.result.code, 0);
  ASSERT_NE(l.model()->dspark, nullptr);
  Dspark& d = *l.model()->dspark;
  EXPECT_EQ(d.impl().device, 1);
  EXPECT_EQ(d.stage_count(), 1);
  EXPECT_EQ(d.block_size(), 4);
  EXPECT_EQ(d.impl().tensors.at("blk.0.ffn_gate_inp.weight").type, 0);
  feed_context(d, ref);
  if (testing::Test::HasFatalFailure()) return;
  int clean = 0;
  clean += compare(d, ref, {0, 77, 36, 20, 4});
  clean += compare(d, ref, {0, 11, 50, 0, 1});
  EXPECT_EQ(d.impl().cache_hits, 0);
  EXPECT_GT(d.impl().cache_lookups, 0);
  EXPECT_EQ(clean, 2);
}

// The session's drafter follows its conversation: one-token windows hand each position's target
// features (the stream mean the forward writes) to the drafter's entry, and the session's draft
// drafts from them. The reference is fed the same rows, read back after each window, takes the
// context rows as stored, and drafts the same blocks; a window that rewrites position 4 rewinds
// both to it before the second draft. Split, with the target layer, the head and the drafter on
// the second card (one card: `split` false; its path is the same but for the card hand-offs, and
// DraftingKeepsTheIds drafts through it).
void session_drafts(bool split) {
  testing_support::ScopedCards cards(split ? "5090,5090" : "5090");
  std::string error;
  DsparkRef ref;
  ASSERT_TRUE(ref.open(drafter_pack(), error)) << error;
  Loaded l = load(3, 2, split);
  ASSERT_EQ(l.result.code, 0);
  EXPECT_EQ(l.model()->dspark->impl().device, split ? 1 : 0);
  Dspark& d = *l.model()->dspark;
  auto* session = dynamic_cast<models::ernie55::ErnieSession*>(l.sessions.sessions.at(0).get());
  ASSERT_NE(session, nullptr);
  const int32_t slot = session->drafter_slot();
  ASSERT_GE(slot, 0);
  const int fw = ref.feature_width();
  const auto window = [&](int32_t token, int64_t p) {
    int32_t pick = -1;
    model::DecodeRequest w;
    w.tokens = &token;
    w.count = 1;
    w.position = p;
    w.last_pick = &pick;
    const model::Result r = session->decode_window(w);
    EXPECT_EQ(r.code, 0) << r.message;
    std::vector<float> row(static_cast<size_t>(fw));
    EXPECT_EQ(cudaMemcpy(row.data(), session->drafter_features(), sizeof(float) * fw, cudaMemcpyDeviceToHost),
              cudaSuccess);
    return row;
  };
  // The session's draft of `most` rows after `token` at `position`, against the reference's.
  const auto draft = [&](int32_t token, int64_t position, int32_t most) {
    SCOPED_TRACE(testing::Message() << "draft at " << position);
    model::DraftRequest request;
    request.last_token = token;
    request.position = position;
    request.most = most;
    ASSERT_EQ(session->draft(request).code, 0);
    const int32_t L = d.impl().pending_rows;
    EXPECT_EQ(L, std::min(most, 3));  // window rows 4 take at most 3 drafts
    EXPECT_EQ(d.impl().sessions[static_cast<size_t>(slot)].hi, position);
    ASSERT_EQ(cudaStreamSynchronize(d.impl().stream), cudaSuccess);
    for (int st = 0; st < 2; ++st) {
      std::vector<uint16_t> ring(256 * 512);
      ASSERT_EQ(cudaMemcpy(ring.data(), d.impl().sessions[static_cast<size_t>(slot)].rings[st],
                           ring.size() * 2, cudaMemcpyDeviceToHost),
                cudaSuccess);
      for (int64_t p = 0; p < position; ++p)
        ASSERT_TRUE(ref.take_ring_row(st, p, ring.data() + p * 512)) << "stage " << st << ", position " << p;
    }
    std::vector<int32_t> ids(8, -1);
    std::vector<float> probs(8, -1.0f);
    int32_t count = -1;
    ASSERT_EQ(session->draft_end(ids.data(), probs.data(), 8, &count).code, 0);
    ASSERT_EQ(count, L);
    const int V = ref.vocab();
    std::vector<float> base(static_cast<size_t>(L) * V);
    ASSERT_EQ(
        cudaMemcpy(base.data(), d.impl().d_base_logits, sizeof(float) * base.size(), cudaMemcpyDeviceToHost),
        cudaSuccess);
    std::vector<DsparkRef::Decision> turned;
    double apart = 0;
    const DsparkRef::Block want = ref.draft_as(token, position, L, base, kClean, kTurns, kTrials, &turned, &apart);
    std::printf("ernie55 session draft: %d rows within %.2g of their largest base logit, %zu near decisions taken "
                "the drafter's way\n", L, apart, turned.size());
    ASSERT_EQ(want.count, L);
    double worst = 0;
    std::vector<double> scale(static_cast<size_t>(L));
    for (int32_t i = 0; i < L; ++i) {
      double diff = 0;
      for (int v = 0; v < V; ++v) {
        const double r = want.base[static_cast<size_t>(i)][static_cast<size_t>(v)];
        scale[static_cast<size_t>(i)] = std::max(scale[static_cast<size_t>(i)], std::fabs(r));
        diff = std::max(diff, std::fabs(r - base[static_cast<size_t>(i) * V + v]));
      }
      worst = std::max(worst, diff / scale[static_cast<size_t>(i)]);
    }
    const double bound = kClean;
    EXPECT_LE(worst, bound);
    for (int32_t i = 0; i < L; ++i) {
      SCOPED_TRACE(testing::Message() << "row " << i);
      EXPECT_NEAR(probs[static_cast<size_t>(i)], want.conf[static_cast<size_t>(i)], 1e-5);
      if (want.margin[static_cast<size_t>(i)] > 2 * bound * scale[static_cast<size_t>(i)]) {
        EXPECT_EQ(ids[static_cast<size_t>(i)], want.tokens[static_cast<size_t>(i)]);
      }
      if (ids[static_cast<size_t>(i)] != want.tokens[static_cast<size_t>(i)]) break;
    }
  };
  const int32_t tokens[] = {17, 301, 1024, 88, 640, 5};
  for (int64_t p = 0; p < 6; ++p) {
    const std::vector<float> row = window(tokens[p], p);
    ref.feed(p, 1, row.data());
  }
  draft(42, 6, 3);
  if (testing::Test::HasFatalFailure()) return;
  // Position 4 read again with another token: the drafter's entry and the reference end at 4,
  // then hold the new row.
  const std::vector<float> row = window(999, 4);
  ref.rewind(4);
  ref.feed(4, 1, row.data());
  draft(7, 5, 2);
}

TEST(Ernie55DsparkReference, SplitSessionDraftsFollowTheConversation) {
  session_drafts(true);
}

}  // namespace
}  // namespace trevik::test::dspark_reference_cases
