// The batched DFlash 2 drafter: several sessions' blocks through one pass of the layers and the
// head draft exactly what each session's own block drafts (ids and probabilities bit for bit, the
// block's keys and values in each session's own rings), a stale member drafts nothing and keeps
// no earlier drafts, and the batch falls back to the sessions' own blocks for a lone eligible
// session and for more sessions than it was made for. One session's own block is held to the
// reference's forward of the drafter over the same pack, target and context, so that a fault the
// batch and the sessions' blocks share shows too.
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hostcuda/testing.h"
#include "kernels/wgemm/wgemm_operands.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/dflash2_model.h"
#include "models/inkling2/dflash2_state.h"
#include "models/inkling2/pack.h"
#include "platform/file.h"
#include "tests/models_inkling2/dflash2_follow.h"
#include "tests/models_inkling2/dflash2_pack.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/reference.h"
#include "tests/support/temp_tree.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::inkling2 {
namespace df2_batch_test {

constexpr int64_t kBatchVocab = 512;
constexpr uint64_t kBatchW = 2304;

void* upload(const void* bytes, size_t n) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, n), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(p, bytes, n, cudaMemcpyHostToDevice), cudaSuccess);
  return p;
}

std::vector<uint8_t> read_back(const void* p, uint64_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), p, n, cudaMemcpyDefault), cudaSuccess);
  return out;
}

// A session's context: `rows` feature rows at positions 0 .. rows - 1, drafted after at `rows`.
struct Member {
  int32_t rows = 0;
  int32_t token = 0;
  int32_t count = 0;
};

// One block's hand-back.
struct Drafts {
  std::vector<int32_t> ids;
  std::vector<float> probs;
};

class Dflash2Batch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cards_ = new testing_support::ScopedCards("5090");
    tree_ = new test::TempTree();
    const std::string path = tree_->path("df2.trevik");
    std::string error;
    // Its norms' weights small, as on the drafter tests' pack (test::condition_random_weights), so
    // that the block's rows keep their size and the reference follows them to rounding (with the
    // norms' raw draws the last block row's feed-forward half meets BF16 roundings the reference
    // does not follow, 11 values apart, and that row's logits stand 8.9e-3 apart).
    tools::packgen::PackSpec described = test::inkling2_pack_spec(test::df2_pack(kBatchVocab));
    test::condition_random_weights(described);
    ASSERT_TRUE(tools::packgen::write_pack(described, path, error)) << error;
    InklingPack pack;
    ASSERT_TRUE(InklingPack::read(path, pack, error)) << error;
    draft_vocab_option() = "none";
    core::LoadPlan plan;
    testing::internal::CaptureStderr();
    const model::Result loaded = Df2Model::load(pack, plan, plan.file_index(path), 0, model_);
    testing::internal::GetCapturedStderr();
    draft_vocab_option().clear();
    ASSERT_EQ(loaded.code, 0) << loaded.message;
    for (const core::CopyItem& item : plan.items()) {
      std::vector<uint8_t> bytes(item.length);
      const int fd = platform::file_open_read(plan.files()[static_cast<size_t>(item.file)].path);
      ASSERT_TRUE(platform::file_read_exact_at(fd, bytes.data(), item.length, item.source_offset));
      platform::file_close(fd);
      if (item.host_destination)
        std::memcpy(item.host_destination, bytes.data(), bytes.size());
      else
        ASSERT_EQ(cudaMemcpy(reinterpret_cast<void*>(item.device_destination), bytes.data(), bytes.size(),
                             cudaMemcpyHostToDevice),
                  cudaSuccess);
    }
    // The target: a Q8_0 head (as Q8 planes), BF16 embedding rows and their norm.
    std::mt19937 gen(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> code(-127, 127);
    std::uniform_real_distribution<float> scale(0.001f, 0.02f);
    std::vector<uint8_t> head(static_cast<size_t>(kBatchVocab) * kDf2RowQ8);
    for (size_t b = 0; b < head.size() / 34; ++b) {
      const __half h = __float2half(scale(gen));
      std::memcpy(&head[b * 34], &h, 2);
      for (int i = 0; i < 32; ++i) head[b * 34 + 2 + static_cast<size_t>(i)] = static_cast<uint8_t>(code(gen));
    }
    std::vector<uint16_t> emb(static_cast<size_t>(kBatchVocab) * kBatchW);
    for (uint16_t& e : emb) {
      const float f = normal(gen);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      e = static_cast<uint16_t>(bits >> 16);
    }
    std::vector<float> emb_norm(kBatchW);
    for (float& w : emb_norm) w = 0.5f + 0.1f * normal(gen);
    // Bound first to the head's Q8_0 rows (which the drafter's head is converted from), then,
    // as at start, to the head's Q8 planes that the exact rescoring reads.
    void* d_head = upload(head.data(), head.size());
    void* d_planes = nullptr;
    ASSERT_EQ(cudaMalloc(&d_planes, head.size()), cudaSuccess);
    kernels::wgemm::wgemm_q8_planes(d_head, kBatchVocab, kBatchW, d_planes, nullptr);
    target_.push_back(d_planes);
    target_.push_back(upload(emb.data(), emb.size() * 2));
    target_.push_back(upload(emb_norm.data(), kBatchW * 4));
    target_.push_back(d_head);
    for (void* h : {d_head, d_planes}) {
      testing::internal::CaptureStderr();
      const model::Result bound =
          model_->bind_target(h, target_[1], static_cast<const float*>(target_[2]), 1e-6f, nullptr);
      testing::internal::GetCapturedStderr();
      ASSERT_EQ(bound.code, 0) << bound.message;
    }
    // The reference's forward of the drafter over the same pack, bound to the same target.
    ref_ = test::Inkling2Reference::open(path, error);
    ASSERT_TRUE(ref_) << error;
    ASSERT_TRUE(ref_->set_dflash2_target(head, emb, emb_norm, 1e-6f));
  }
  static void TearDownTestSuite() {
    ref_.reset();
    model_.reset();
    for (void* p : target_) cudaFree(p);
    target_.clear();
    delete tree_;
    tree_ = nullptr;
    delete cards_;
    cards_ = nullptr;
  }

  // The parts of the case below, which one load of the drafter serves.
  void one_pass_drafts_what_each_session_drafts_alone();
  void falls_back_to_each_sessions_own_block();
  void early_starting_launches_draft_the_serial_bits();
  void graphs_replay_the_plain_blocks();

  // A state whose rings hold the features of positions 0 .. rows - 1 (random rows of seed `seed`).
  static std::unique_ptr<Df2State> session(int32_t rows, uint32_t seed) {
    auto s = std::make_unique<Df2State>();
    std::string error;
    EXPECT_TRUE(s->create(model_.get(), 6, 4096, 16, nullptr, error)) << error;
    EXPECT_TRUE(s->grow(64, error)) << error;
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> features(static_cast<size_t>(4 * s->feature_rows()) * kBatchW);
    for (float& f : features) f = normal(gen);
    EXPECT_EQ(cudaMemcpy(s->feature_plane(0), features.data(), features.size() * 4, cudaMemcpyHostToDevice),
              cudaSuccess);
    std::vector<int32_t> positions(static_cast<size_t>(rows));
    for (int32_t i = 0; i < rows; ++i) positions[static_cast<size_t>(i)] = i;
    void* d_positions = upload(positions.data(), positions.size() * 4);
    s->take_features(static_cast<const int32_t*>(d_positions), rows, nullptr);
    cudaDeviceSynchronize();
    cudaFree(d_positions);
    s->mark_rows(0, rows);
    return s;
  }
  // Every ring of the state, K then V of each layer, over its backed rows.
  static std::vector<uint8_t> rings(const Df2State& s) {
    std::vector<uint8_t> out;
    for (const Df2Ring& r : s.rings())
      for (const void* p : {r.k, r.v}) {
        const std::vector<uint8_t> b = read_back(p, static_cast<uint64_t>(s.backed()) * 2048);
        out.insert(out.end(), b.begin(), b.end());
      }
    return out;
  }
  static void put_rings(Df2State& s, const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    const size_t n = static_cast<size_t>(s.backed()) * 2048;
    for (const Df2Ring& r : s.rings())
      for (void* p : {r.k, r.v}) {
        ASSERT_EQ(cudaMemcpy(p, bytes.data() + at, n, cudaMemcpyHostToDevice), cudaSuccess);
        at += n;
      }
  }
  static Drafts hand_back(Df2State& s, int32_t room = 8) {
    Drafts d;
    d.ids.assign(8, -7);
    d.probs.assign(8, -7.0f);
    int32_t n = -1;
    EXPECT_EQ(s.draft_end(d.ids.data(), d.probs.data(), room, &n, nullptr).code, 0);
    d.ids.resize(static_cast<size_t>(std::max(n, 0)));
    d.probs.resize(static_cast<size_t>(std::max(n, 0)));
    return d;
  }
  static Drafts alone(Df2State& s, const Member& m) {
    EXPECT_EQ(s.draft_block(m.token, m.rows, m.count, nullptr).code, 0);
    return hand_back(s);
  }
  static void expect_same(const Drafts& got, const Drafts& want, const std::string& what) {
    EXPECT_EQ(got.ids, want.ids) << what;
    ASSERT_EQ(got.probs.size(), want.probs.size()) << what;
    EXPECT_EQ(std::memcmp(got.probs.data(), want.probs.data(), got.probs.size() * 4), 0) << what;
  }

  static testing_support::ScopedCards* cards_;
  static test::TempTree* tree_;
  static std::unique_ptr<Df2Model> model_;
  static std::vector<void*> target_;
  static std::unique_ptr<test::Inkling2Reference> ref_;
};
testing_support::ScopedCards* Dflash2Batch::cards_ = nullptr;
test::TempTree* Dflash2Batch::tree_ = nullptr;
std::unique_ptr<Df2Model> Dflash2Batch::model_;
std::vector<void*> Dflash2Batch::target_;
std::unique_ptr<test::Inkling2Reference> Dflash2Batch::ref_;

// Three sessions of 2, 7 and 4 drafts over contexts of 5, 12 and 9 rows (blocks of 8 rows each):
// one pass, each session's drafts and rings those of its own block; then a batch of three whose
// middle member is stale (its earlier drafts dropped, none drafted) beside asks of 2 and 4, a
// hand-back of 3, and a pass of two sessions asking one draft each.
//
// Member 1's own block (7 drafts after token 301 over 12 rows) is held to the reference
// (dflash2_follow::block_follows_the_reference), which reads the same pack, the synthetic target
// (set_dflash2_target) and the session's feature rows: the cells, the layer's attention, residual
// and normed rows, the logits, the candidates and their exact scores, the rest mass, the selector
// rows, the picks and their probabilities. The bounds are those stated there (float sums against
// double ones), each of its row's largest value, measured here beside: logits 1e-5 (2.9e-7),
// exact scores 1e-6 (6.5e-8), probabilities 1e-6 absolute (2.1e-7), selector rows 5e-6 (6.6e-7),
// rest maximum and mass 2e-6 (5.0e-8, 3.7e-7 of the whole mass), attention rows 2e-6 (7.1e-7),
// residual and normed rows 1e-5 (5.8e-7, 5.3e-7). The top two logits stand 0.024 of the largest
// apart at least (ten times the bound is 1e-4), the walk's best two 0.10, the search's 16th logit
// leads the 17th by 4.4e-4 (its window 1e-5); every pick is the reference's, all 7 turned from
// their row's first-ranked candidate by the selector. Taken the engine's way at their midpoints
// (within 5e-7 of the row's largest value; a hundredth of an FP16 step for a probability) and
// counted: 35 cache cells, 2 BF16 values of the block and 6 into the selector; turned to follow
// the engine's rows: 6 unkept BF16 decisions and one FP16 attention probability (5.8e-9 from its
// midpoint); none apart. Planted in the engine (run, then reverted), both passing every check
// of the batch against the sessions' blocks: the layer's value matrix scale x1.01 (Df2Model's
// binding of the value planes) puts 20,471 cells apart, the attention rows 9.9e-3, the residual
// rows 7.4e-3 .. 1.0e-2, the logits 3.6e-2 .. 5.2e-2 and the probabilities up to 2.8e-2 apart;
// token 212's exact score x1.01 (top16_rescore_kernel) puts it 6.0e-3 .. 6.2e-3 of its row's
// largest score apart in the six rows that rank it.
void Dflash2Batch::one_pass_drafts_what_each_session_drafts_alone() {
  const std::vector<Member> members = {{5, 17, 2}, {12, 301, 7}, {9, 88, 4}};
  std::vector<std::unique_ptr<Df2State>> states;
  for (size_t i = 0; i < members.size(); ++i) states.push_back(session(members[i].rows, 40 + i));
  std::vector<std::vector<uint8_t>> before, solo_rings;
  std::vector<Drafts> solo;
  for (size_t i = 0; i < members.size(); ++i) {
    before.push_back(rings(*states[i]));
    solo.push_back(alone(*states[i], members[i]));
    ASSERT_EQ(solo.back().ids.size(), static_cast<size_t>(members[i].count)) << i;
    if (i == 1) {
      // The middle member's block of 7 drafts against the reference, before the next block
      // overwrites the drafter's scratch.
      SCOPED_TRACE("member 1's own block against the reference");
      const int32_t rows = states[i]->feature_rows();
      const std::vector<float> features =
          drafter_test::download<float>(states[i]->feature_plane(0), 4 * static_cast<size_t>(rows) * kBatchW);
      dflash2_follow::block_follows_the_reference(*ref_, *states[i], features, rows, members[i].token,
                                                  members[i].rows, solo.back().ids, solo.back().probs);
    }
    solo_rings.push_back(rings(*states[i]));
    // The block wrote its keys and values: the rings the batch must write again.
    ASSERT_NE(solo_rings.back(), before.back()) << i;
    put_rings(*states[i], before[i]);
  }
  // Different sessions draft differently (so a member's rows read from another block show).
  ASSERT_NE(solo[1].ids, solo[2].ids);

  Df2Batch batch;
  std::string error;
  ASSERT_TRUE(batch.create(model_.get(), 4, error)) << error;
  ASSERT_TRUE(batch.ready());
  std::vector<Df2State*> ptrs;
  std::vector<int32_t> tokens, counts;
  std::vector<int64_t> positions;
  std::vector<int64_t> blocks;
  for (size_t i = 0; i < members.size(); ++i) {
    ptrs.push_back(states[i].get());
    tokens.push_back(members[i].token);
    positions.push_back(members[i].rows);
    counts.push_back(members[i].count);
    blocks.push_back(states[i]->blocks_run());
  }
  // On a stream of its own, as a session's.
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(batch.draft(ptrs.data(), tokens.data(), positions.data(), counts.data(), 3, stream).code, 0);
  EXPECT_EQ(batch.passes(), 1);
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(states[i]->blocks_run(), blocks[i]) << i;  // no session drafted through its own block
    EXPECT_EQ(states[i]->batch(), &batch) << i;
    EXPECT_EQ(states[i]->drafted(), members[i].count) << i;
  }
  for (size_t i = 0; i < members.size(); ++i) {
    expect_same(hand_back(*states[i]), solo[i], "member " + std::to_string(i));
    EXPECT_EQ(rings(*states[i]), solo_rings[i]) << "rings of member " << i;
    EXPECT_EQ(states[i]->batch(), nullptr) << i;
    EXPECT_EQ(hand_back(*states[i]).ids.size(), 0u) << i;  // handed back once
  }

  // The middle member holds drafts of its own block and has gone stale (its context starts past
  // the asked position): it drafts nothing in the pass and its old drafts are gone; the others
  // take staging entries 0 and 1 and draft as alone. No member left asks 7: the blocks still
  // keep the lone block's 8 rows (a block's rows attend to each other, and a block of
  // max drafts + 1 = 5 rows drafts other tokens and writes fewer keys).
  ASSERT_EQ(states[1]->draft_block(members[1].token, members[1].rows, 7, nullptr).code, 0);
  ASSERT_EQ(states[1]->drafted(), 7);
  states[1]->mark_rows(100, 4);
  for (size_t i : {0u, 2u}) put_rings(*states[i], before[i]);
  ASSERT_EQ(batch.draft(ptrs.data(), tokens.data(), positions.data(), counts.data(), 3, nullptr).code, 0);
  EXPECT_EQ(batch.passes(), 2);
  EXPECT_EQ(states[1]->drafted(), 0);
  EXPECT_EQ(states[1]->batch(), nullptr);
  EXPECT_EQ(hand_back(*states[1]).ids.size(), 0u);
  EXPECT_EQ(states[2]->drafted(), members[2].count);
  expect_same(hand_back(*states[2]), solo[2], "member 2 (asks 4) beside a stale member and one asking 2");
  EXPECT_EQ(rings(*states[2]), solo_rings[2]);
  EXPECT_EQ(rings(*states[0]), solo_rings[0]) << "rings of member 0 (asks 2)";
  // A pass without member 0 overwrites the mirrors: member 0's drafts of the last pass, not yet
  // handed back, are gone. A fourth session takes its place. Member 2 takes back 3 of its 7.
  ASSERT_EQ(states[0]->batch(), &batch);
  ASSERT_EQ(states[0]->drafted(), members[0].count);
  std::unique_ptr<Df2State> fourth = session(7, 60);
  Df2State* pair[2] = {fourth.get(), states[2].get()};
  const int32_t pair_tokens[2] = {5, members[2].token};
  const int64_t pair_positions[2] = {7, members[2].rows};
  const int32_t pair_counts[2] = {7, 7};
  ASSERT_EQ(batch.draft(pair, pair_tokens, pair_positions, pair_counts, 2, stream).code, 0);
  EXPECT_EQ(batch.passes(), 3);
  EXPECT_EQ(states[0]->batch(), nullptr);
  EXPECT_EQ(states[0]->drafted(), 0);
  EXPECT_EQ(hand_back(*states[0]).ids.size(), 0u);
  const Drafts three = hand_back(*states[2], 3);
  ASSERT_EQ(three.ids.size(), 3u);
  EXPECT_EQ(three.ids, std::vector<int32_t>(solo[2].ids.begin(), solo[2].ids.begin() + 3));
  EXPECT_EQ(rings(*states[2]), solo_rings[2]);
  // A block asked of a linked member drops the link, whether it runs or not (no drafts asked).
  ASSERT_EQ(fourth->drafted(), 7);
  ASSERT_EQ(fourth->batch(), &batch);
  ASSERT_EQ(fourth->draft_block(5, 7, 0, nullptr).code, 0);
  EXPECT_EQ(fourth->batch(), nullptr);
  EXPECT_EQ(hand_back(*fourth).ids.size(), 0u);

  // Two sessions asking one draft each: their first solo draft and their solo rings.
  for (size_t i : {0u, 2u}) put_rings(*states[i], before[i]);
  Df2State* ones[2] = {states[0].get(), states[2].get()};
  const int32_t ones_tokens[2] = {members[0].token, members[2].token};
  const int64_t ones_positions[2] = {members[0].rows, members[2].rows};
  const int32_t ones_counts[2] = {1, 1};
  ASSERT_EQ(batch.draft(ones, ones_tokens, ones_positions, ones_counts, 2, stream).code, 0);
  EXPECT_EQ(batch.passes(), 4);
  for (size_t i : {0u, 2u}) {
    const Drafts first{{solo[i].ids[0]}, {solo[i].probs[0]}};
    expect_same(hand_back(*states[i]), first, "member " + std::to_string(i) + " asking 1");
    EXPECT_EQ(rings(*states[i]), solo_rings[i]) << "rings of member " << i << " asking 1";
  }
  cudaStreamDestroy(stream);
}

// The batch's own fallbacks: a lone eligible session drafts through its own block, more sessions
// than the batch was made for draft each through its own, no eligible session drafts nothing, and
// a batch without a model refuses.
void Dflash2Batch::falls_back_to_each_sessions_own_block() {
  const std::vector<Member> members = {{6, 42, 7}, {10, 7, 7}, {3, 250, 5}};
  std::vector<std::unique_ptr<Df2State>> states;
  std::vector<Drafts> solo;
  std::vector<Df2State*> ptrs;
  std::vector<int32_t> tokens, counts;
  std::vector<int64_t> positions;
  for (size_t i = 0; i < members.size(); ++i) {
    states.push_back(session(members[i].rows, 70 + i));
    // Session 0 is asked past its context throughout: it never drafts.
    solo.push_back(i == 0 ? Drafts{} : alone(*states.back(), members[i]));
    if (i > 0) {
      ASSERT_EQ(solo.back().ids.size(), static_cast<size_t>(members[i].count)) << i;
    }
    ptrs.push_back(states.back().get());
    tokens.push_back(members[i].token);
    positions.push_back(members[i].rows);
    counts.push_back(members[i].count);
  }
  Df2Batch two;
  std::string error;
  ASSERT_TRUE(two.create(model_.get(), 2, error)) << error;
  ASSERT_EQ(two.sessions(), 2);

  // Two sessions, one stale (asked past its context): the other alone, through its own block.
  std::vector<int64_t> stale = positions;
  stale[0] = members[0].rows + 5;
  const int64_t blocks1 = states[1]->blocks_run();
  ASSERT_EQ(two.draft(ptrs.data(), tokens.data(), stale.data(), counts.data(), 2, nullptr).code, 0);
  EXPECT_EQ(two.passes(), 0);
  EXPECT_EQ(states[1]->blocks_run(), blocks1 + 1);
  EXPECT_EQ(states[1]->batch(), nullptr);
  EXPECT_EQ(states[0]->drafted(), 0);
  expect_same(hand_back(*states[1]), solo[1], "the lone eligible session");

  // Three sessions for a batch of two: each eligible one through its own block.
  std::vector<int64_t> blocks;
  for (const auto& s : states) blocks.push_back(s->blocks_run());
  ASSERT_EQ(two.draft(ptrs.data(), tokens.data(), stale.data(), counts.data(), 3, nullptr).code, 0);
  EXPECT_EQ(two.passes(), 0);
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(states[i]->blocks_run(), blocks[i] + (i > 0)) << i;
    expect_same(hand_back(*states[i]), solo[i], "too many, member " + std::to_string(i));
  }

  // None eligible: nothing drafted, no block run.
  std::vector<int32_t> none(3, 0);
  ASSERT_EQ(two.draft(ptrs.data(), tokens.data(), positions.data(), none.data(), 2, nullptr).code, 0);
  EXPECT_EQ(two.passes(), 0);
  EXPECT_EQ(states[0]->drafted() + states[1]->drafted(), 0);

  // A batch made for one session, or without a model, builds nothing; the latter refuses.
  Df2Batch one;
  ASSERT_TRUE(one.create(model_.get(), 1, error));
  EXPECT_FALSE(one.ready());
  const model::Result refused = one.draft(ptrs.data(), tokens.data(), positions.data(), counts.data(), 2, nullptr);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.message, "inkling2: the pack has no drafter");
}

// With early-starting dependent launches (a kernel may start before the one it follows has ended
// and must wait for it before reading): two sessions' intake, a lone block and a batched pass
// give the bits of the serial runs, with dependent launches made and the thread's launch state
// put back after each.
void Dflash2Batch::early_starting_launches_draft_the_serial_bits() {
  const std::vector<Member> members = {{5, 17, 3}, {9, 88, 7}};
  struct Run {
    std::vector<uint8_t> taken, drafted;
    Drafts solo;
    std::vector<Drafts> batched;
  };
  struct Serial {
    ~Serial() { hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial); }
  } serial_again;
  const auto dependent = [](const std::function<void()>& step) {
    const int32_t before = kernels::pdl_state().launches;
    step();
    EXPECT_GT(kernels::pdl_state().launches, before);
    EXPECT_FALSE(kernels::pdl_state().allowed);
  };
  const auto run = [&](bool early) {
    SCOPED_TRACE(early ? "early start" : "serial");
    hostcuda::set_programmatic_launch(early ? hostcuda::ProgrammaticLaunch::early_start
                                            : hostcuda::ProgrammaticLaunch::serial);
    Run r;
    std::unique_ptr<Df2State> a, b;
    dependent([&] {
      a = session(members[0].rows, 40);
      b = session(members[1].rows, 41);
    });
    r.taken = rings(*a);
    dependent([&] { r.solo = alone(*a, members[0]); });
    r.drafted = rings(*a);
    put_rings(*a, r.taken);
    Df2Batch batch;
    std::string error;
    EXPECT_TRUE(batch.create(model_.get(), 2, error)) << error;
    Df2State* ptrs[2] = {a.get(), b.get()};
    const int32_t tokens[2] = {members[0].token, members[1].token}, counts[2] = {members[0].count, members[1].count};
    const int64_t positions[2] = {members[0].rows, members[1].rows};
    dependent([&] { EXPECT_EQ(batch.draft(ptrs, tokens, positions, counts, 2, nullptr).code, 0); });
    EXPECT_EQ(batch.passes(), 1);
    r.batched = {hand_back(*a), hand_back(*b)};
    hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial);
    return r;
  };
  const Run serial = run(false), early = run(true);
  ASSERT_EQ(serial.solo.ids.size(), 3u);
  EXPECT_EQ(early.taken, serial.taken);
  EXPECT_EQ(early.drafted, serial.drafted);
  expect_same(early.solo, serial.solo, "the lone block");
  expect_same(serial.batched[0], serial.solo, "the first member's batched drafts");
  for (size_t i = 0; i < 2; ++i) expect_same(early.batched[i], serial.batched[i], "member " + std::to_string(i));
}

// A lone block through its graphs drafts what its direct launches draft, ids, probabilities and
// rings bit for bit: the first block on a stream captures every layer's part and the head of its
// count, the next replays them, a block of fewer drafts replays the parts and captures its own
// head, and a block at another position replays them all (the position is read on the card). A
// block on the legacy default stream turns graphs off. A launcher that throws inside a capture
// fails the block and leaves the stream out of capture: the next block captures and drafts the
// direct bits. A capture that cannot begin or instantiate, and a replay that fails, run the part
// by direct launches and leave graphs off.
void Dflash2Batch::graphs_replay_the_plain_blocks() {
  const Member m{12, 301, 7};
  std::unique_ptr<Df2State> s = session(m.rows, 90);
  const std::vector<uint8_t> taken = rings(*s);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  struct Block {
    Drafts drafts;
    std::vector<uint8_t> rings;
  };
  // A block of `count` drafts at `position` over the taken context, its drafts and rings.
  const auto block = [&](int64_t position, int32_t count, cudaStream_t on) {
    put_rings(*s, taken);
    Block b;
    const model::Result r = s->draft_block(m.token, position, count, on);
    EXPECT_EQ(r.code, 0) << r.message;
    b.drafts = hand_back(*s);
    b.rings = rings(*s);
    return b;
  };
  const auto expect_block = [&](const Block& got, const Block& want, size_t drafts, const std::string& what) {
    const Drafts head{std::vector<int32_t>(want.drafts.ids.begin(), want.drafts.ids.begin() + drafts),
                      std::vector<float>(want.drafts.probs.begin(), want.drafts.probs.begin() + drafts)};
    expect_same(got.drafts, head, what);
    EXPECT_EQ(got.rings, want.rings) << what;
  };
  const int32_t layers = model_->block_count;
  const auto parts_captured = [&] {
    int32_t n = 0;
    for (int32_t i = 0; i < layers; ++i) n += s->part_graph_captured(i);
    return n;
  };

  ASSERT_TRUE(s->graphs_on());
  const Block plain = block(m.rows, 7, nullptr);
  ASSERT_EQ(plain.drafts.ids.size(), 7u);
  EXPECT_FALSE(s->graphs_on()) << "a block on the legacy default stream";
  EXPECT_EQ(parts_captured(), 0);
  s->set_graphs(true);

  {
    SCOPED_TRACE("a launcher throws inside the first capture");
    put_rings(*s, taken);
    hostcuda::inject_fault(hostcuda::FaultSite::kernel_launch, 1);
    const model::Result r = s->draft_block(m.token, m.rows, 7, stream);
    hostcuda::clear_faults();
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message.rfind("inkling2: dflash2 drafter: inkling2 dflash2 ", 0), 0u) << r.message;
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusActive;
    ASSERT_EQ(cudaStreamIsCapturing(stream, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusNone);
    EXPECT_EQ(s->drafted(), 0);
    EXPECT_FALSE(s->part_graph_captured(0));
    EXPECT_TRUE(s->graphs_on());
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  }
  const Block captured = block(m.rows, 7, stream);
  EXPECT_EQ(parts_captured(), layers);
  EXPECT_TRUE(s->head_graph_captured(7));
  EXPECT_FALSE(s->head_graph_captured(3));
  const Block replayed = block(m.rows, 7, stream);
  const Block three = block(m.rows, 3, stream);
  EXPECT_TRUE(s->head_graph_captured(3));
  EXPECT_TRUE(s->graphs_on());
  expect_block(captured, plain, 7, "captured");
  expect_block(replayed, plain, 7, "replayed");
  expect_block(three, plain, 3, "three drafts");
  // Position 6 (inside the taken context): its direct block, then the graphs' (with graphs off
  // the state keeps its graphs).
  s->set_graphs(false);
  const Block earlier = block(6, 7, stream);
  s->set_graphs(true);
  const Block earlier_replayed = block(6, 7, stream);
  ASSERT_NE(earlier.drafts.ids, plain.drafts.ids);
  expect_block(earlier_replayed, earlier, 7, "another position");

  // A capture the stand-in refuses to begin (on the per-thread stream) and a graph it refuses to
  // instantiate, at the first blocks of 4 and 6 drafts, and a refused replay of a captured graph.
  struct Failure {
    const char* what;
    bool instantiate;  // else a refused replay, or none at all on the per-thread stream
    cudaStream_t on;
    int32_t count;
    bool warned;
  };
  for (const Failure& f : {Failure{"begin refused", false, cudaStreamPerThread, 4, false},
                           Failure{"instantiate refused", true, stream, 6, true},
                           Failure{"replay refused", false, stream, 7, false}}) {
    SCOPED_TRACE(f.what);
    s->set_graphs(true);
    if (f.on == stream)
      hostcuda::inject_fault(
          f.instantiate ? hostcuda::FaultSite::graph_instantiate : hostcuda::FaultSite::graph_launch, 1);
    testing::internal::CaptureStderr();
    const Block got = block(m.rows, f.count, f.on);
    const std::string log = testing::internal::GetCapturedStderr();
    hostcuda::clear_faults();
    EXPECT_FALSE(s->graphs_on());
    EXPECT_EQ(s->head_graph_captured(f.count), f.count == 7);  // captured before the failure
    expect_block(got, plain, static_cast<size_t>(f.count), "after the failure");
    EXPECT_EQ(log.find("dflash2: block graph failed (") != std::string::npos, f.warned) << log;
    EXPECT_EQ(log.find("); running without graphs") != std::string::npos, f.warned) << log;
  }
  cudaStreamDestroy(stream);
}

// The parts above on one load of the drafter (the pack written, the model loaded and bound
// once).
TEST_F(Dflash2Batch, OnePassDraftsWhatEachSessionDraftsAloneFallsBackAndEarlyStartsKeepTheBits) {
  {
    SCOPED_TRACE("one pass drafts what each session drafts alone");
    one_pass_drafts_what_each_session_drafts_alone();
  }
  {
    SCOPED_TRACE("the batch falls back to each session's own block");
    falls_back_to_each_sessions_own_block();
  }
  {
    SCOPED_TRACE("early-starting launches draft the serial bits");
    early_starting_launches_draft_the_serial_bits();
  }
  {
    SCOPED_TRACE("graphs replay the plain blocks");
    graphs_replay_the_plain_blocks();
  }
}

}  // namespace df2_batch_test
}  // namespace trevik::models::inkling2
