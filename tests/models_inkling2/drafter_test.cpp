// The DSpark session drafter on an emulated card: a random-weight tiny pack with the drafter's
// keys and tensors, loaded with --spec 8. The ring range a window leaves, the blocks drafted or
// declined for lack of features, the rows handed back, and drafts that the verifying window
// checks: the undrafted ids stand, also when a draft is corrupted, and `trevik generate --spec 8`
// prints them with its blocks in the draft log. (Each window of the host flavour takes about two
// seconds: the tests keep to a 4-token prompt and a few windows.)
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cmath>
#include <cuda_fp16.h>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

#include "hostcuda/testing.h"
#include "kernels/quantize/quantize.h"
#include "kernels/sampler/sampler.h"
#include "model/loaded_model.h"
#include "pack/load_conversions.h"
#include "platform/file.h"
#include "model/session_args.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/batched_drafter.h"
#include "models/inkling2/model.h"
#include "models/inkling2/session.h"
#include "tests/kernels_sampler/sampler_model.h"
#include "tests/models_inkling2/drafter_test_util.h"
#include "tests/models_inkling2/engine_rows.h"
#include "tests/support/device_vector.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/inkling2/dspark_reference.h"
#include "tests/support/inkling2/reference.h"
#include "tests/support/pack_copy.h"
#include "tests/support/pipe_client.h"
#include "tests/support/temp_tree.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::inkling2 {
namespace {

namespace pg = tools::packgen;
constexpr int32_t kDrafterVocab = 512;

// The random pack with the drafter, the target's weights conditioned as the window tests' are,
// and its head sharpened as the generate tests' are: two rows a random row times 32 and its
// negation, so that one of them leads the other logits by far at most positions and the reference
// decides those picks beyond any rounding of the engine. The drafter's final norm is drawn as the
// target's norms are, its Markov output small and without bias: with their raw draws the head
// input is so large that some 200 logits sit at the softcap and every draft has probability near
// 1/200, which the serve runtime never verifies. (The drafter's other norms keep their draws.)
pg::PackSpec drafter_pack() {
  test::Inkling2PackSpec spec;
  spec.random_tensors = true;
  spec.expert_ff = 32;
  spec.dspark_drafter = true;
  pg::PackSpec pack = test::inkling2_pack_spec(spec);
  test::condition_random_weights(pack);
  test::condition_attention(pack);
  for (pg::TensorSpec& t : pack.tensors) {
    std::mt19937 g(static_cast<uint32_t>(std::hash<std::string>()(t.name)));
    if (t.name == "dspark.norm.weight") {
      std::uniform_real_distribution<float> d(0.02f, 0.08f);
      std::vector<float> v(t.shape[0]);
      for (float& x : v) x = d(g);
      t.bytes.resize(v.size() * 4);
      std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
    }
    if (t.name == "dspark.markov.out.bias") t.fill = pg::Fill::zero;
    if (t.name == "dspark.markov.out.weight") {
      std::uniform_real_distribution<float> d(-0.002f, 0.002f);
      t.bytes.resize(t.shape[0] * t.shape[1] * 2);
      for (size_t i = 0; i < t.bytes.size() / 2; ++i) {
        const float x = d(g);
        uint32_t u;
        std::memcpy(&u, &x, 4);
        const uint16_t b = static_cast<uint16_t>(u >> 16);
        std::memcpy(t.bytes.data() + 2 * i, &b, 2);
      }
    }
  }
  test::sharpen_head(pack);
  return pack;
}

// The drafts of the blocks the graphs' part drafts by plain launches from the prompt's state (its
// last token at position 4): the greedy block and the hot draw's (hot_draw(kPromptDrawSeed)). The parts
// after it that draft from that state again hold their blocks to these in place of drafting
// them once more (a block costs some 0.7 CPU-s here).
struct PromptBlocks {
  std::vector<int32_t> greedy_ids, sampled_ids;
};

// A sampled block's draw: the test pack's head is sharp (its picks stand tens of logits clear), so
// a hot draw over a wide margin keeps several candidates a row.
DsDrawMeta hot_draw(uint64_t seed) {
  DsDrawMeta draw;
  draw.top_k = 64;
  draw.temperature = 50.0f;
  draw.margin = 1000.0f;
  draw.seed = seed;
  return draw;
}
constexpr uint64_t kPromptDrawSeed = 21;

// A session's sampling settings for the sampled windows: a hot draw over at most 64 candidates
// (the test pack's head is sharp), allowed in windows, so that the session's own blocks draw
// with them.
kernels::SamplerParams hot_sampler() {
  kernels::SamplerParams sp;
  sp.top_k = 32;
  sp.top_p = 1.0f;
  sp.temperature = 40.0f;
  sp.seed = 77;
  sp.in_window = 1;
  return sp;
}

// Drafts handed back: ids and probabilities (a batch must give each session's own bits).
struct Drafted {
  std::vector<int32_t> ids;
  std::vector<float> probs;
  Drafted first(size_t n) const {
    return {std::vector<int32_t>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n)),
            std::vector<float>(probs.begin(), probs.begin() + static_cast<std::ptrdiff_t>(n))};
  }
};

// The drafts a session's pending block hands back (at most 15).
Drafted drafts_taken(model::ModelSession& s) {
  Drafted t{std::vector<int32_t>(15, -1), std::vector<float>(15, -1.0f)};
  int32_t n = -1;
  EXPECT_TRUE(s.draft_end(t.ids.data(), t.probs.data(), 15, &n).ok());
  t.ids.resize(static_cast<size_t>(std::max(n, 0)));
  t.probs.resize(t.ids.size());
  return t;
}

// After the batch window of the three sessions: each session's draft request at its next
// position (its last pick, at most 15 drafts) and the greedy 7-row block it drafts alone there.
struct AloneBlocks {
  model::DraftRequest req[3];
  Drafted block[3];
};

class Inkling2Drafter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    path_ = tree_->path("drafter.trevik");
    // Each case runs in a process of its own: the pack the first of them wrote is copied.
    pg::PackSpec described;
    ASSERT_TRUE(test::pack_copy(
        "inkling2-dspark-drafter-test",
        [&]() -> const pg::PackSpec& {
          described = drafter_pack();
          return described;
        },
        path_, error_))
        << error_;
    cards_ = new testing_support::ScopedCards("5090");
    loaded_ = new model::LoadedSessions();
    model::LoadRequest r = test::inkling2_request(path_, 3);
    r.spec = 8;
    result_ = test::inkling2_start(r, *loaded_, log_);
  }
  static void TearDownTestSuite() {
    delete loaded_;
    loaded_ = nullptr;
    delete cards_;
    cards_ = nullptr;
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(loaded_ != nullptr) << "the suite's model was given back";
    ASSERT_TRUE(result_.ok()) << result_.message << "\n" << log_;
  }
  // The started model given back (its sessions, caches and card), for the programs that start
  // their own.
  static void release_model() {
    delete loaded_;
    loaded_ = nullptr;
  }
  static Session& session(int i = 0) { return *dynamic_cast<Session*>(loaded_->sessions.at(static_cast<size_t>(i)).get()); }

  // The prompt read as one window at position 0 of a session; its greedy pick.
  static int32_t read_prompt(const std::vector<int32_t>& prompt, int i = 0, float* logits = nullptr) {
    int32_t pick = -1;
    model::DecodeRequest r;
    r.tokens = prompt.data();
    r.count = static_cast<int32_t>(prompt.size());
    r.position = 0;
    r.last_pick = &pick;
    r.logits = logits;
    EXPECT_TRUE(session(i).decode_window(r).ok());
    return pick;
  }

  // The parts of the case below, one start of the model: they go on from the prompt's window
  // that the case reads on session 0 (`token` its pick); the ring's part ends on that state
  // restored from its checkpoint, which the undrafted ids' part goes on from (a window a token
  // and a verifying window from position 4), and the batched drafts' part after it (whose batch
  // window rereads position 4); the batched passes', the parked cells' and the sampled drafts'
  // parts go on from the batch window of the three sessions that the batched drafts' part reads.
  void caches_grow_and_trim();
  // The block's part reads the block the graphs' part drafted last (the greedy block after the
  // prompt, finished by plain launches after a refused graph) and hands the int8 part its final
  // rows: drafted again from the same state it is the same block.
  void block_follows_the_reference(int32_t token, const PromptBlocks& blocks, std::vector<float>& block_rows);
  void int8_caches_follow_the_fp16_ones(int32_t token, const std::vector<int32_t>& ids16,
                                        const std::vector<float>& final16);
  void ring_range_and_declined_blocks(int32_t token, const PromptBlocks& blocks, const std::vector<float>& block_rows);
  void undrafted_ids(int32_t token, std::vector<int32_t>& plain, test::Inkling2Reference& ref,
                     std::vector<std::vector<double>>& followed);
  // The batched drafts' part reads the batch window of the three sessions and drafts each
  // session's greedy block alone after it (`alone`), which the batched passes' part holds its
  // passes to; the parked cells' part resumes the first session's conversation (`alone.req[0]`,
  // its greedy block `alone.block[0]`) in the third.
  void batched_drafts_are_each_sessions_own(int32_t token, AloneBlocks& alone);
  void batched_pass_drafts_what_each_block_drafts_alone(const AloneBlocks& alone);
  void parked_cells_round_trip(const model::DraftRequest& na, const std::vector<int32_t>& next_a);
  void generate_prints_the_undrafted_ids(const std::vector<int32_t>& plain);
  void serve_prints_the_undrafted_ids(const std::vector<int32_t>& plain);
  void undrafted_ids_follow_the_reference(const std::vector<int32_t>& plain,
                                          const std::vector<std::vector<double>>& followed);
  // The graphs' part comes first in its process, while no block has captured a graph (the first
  // case of the suite, so also when one process runs them all).
  void graphs_replay_the_blocks_rows(int32_t token, PromptBlocks& blocks);
  // The sampled drafts' part goes on from the first session's sampled row of the batch window
  // (`after`: its pick and the position after it; the parts before it read only the positions
  // before that one), whose settings its own windows take.
  void sampled_drafts_are_checked_as_they_were_drawn(const model::DraftRequest& after);

  static test::TempTree* tree_;
  static std::string path_, error_;
  static testing_support::ScopedCards* cards_;
  static model::LoadedSessions* loaded_;
  static model::Result result_;
  static std::string log_;
};
test::TempTree* Inkling2Drafter::tree_ = nullptr;
std::string Inkling2Drafter::path_;
std::string Inkling2Drafter::error_;
testing_support::ScopedCards* Inkling2Drafter::cards_ = nullptr;
model::LoadedSessions* Inkling2Drafter::loaded_ = nullptr;
model::Result Inkling2Drafter::result_;
std::string Inkling2Drafter::log_;

const std::vector<int32_t> kDrafterPrompt = {5, 17, 300, 42};

template <typename T>
std::vector<T> drafter_read(const void* p, size_t n) {
  std::vector<T> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), p, n * sizeof(T), cudaMemcpyDefault), cudaSuccess);
  return out;
}

// The drafter's full-context caches grow and shrink with the session's, charged to the main
// card's KV pool: the session backs no position the drafter cannot hold, and what the pool holds
// changes by what the session's caches and the drafter's change.
void Inkling2Drafter::caches_grow_and_trim() {
  Session& s = session(1);
  InklingModel& m = *dynamic_cast<InklingModel*>(loaded_->model.get());
  ASSERT_NE(m.request.kv_pool, 0);
  const Drafter& d = s.drafter();
  const auto used = [&] { return m.kv_pools[0].used; };
  const uint64_t used_before = used(), held_before = s.kv_device_bytes(), drafter_before = d.device_bytes();
  ASSERT_TRUE(s.back_positions(6000).ok());
  EXPECT_GE(s.backed(), 6000);
  EXPECT_GE(d.position_limit(), s.backed() + 8);
  EXPECT_GT(d.device_bytes(), drafter_before);
  EXPECT_EQ(used() - used_before, s.kv_device_bytes() - held_before);
  s.release_positions(0);  // every position given back
  EXPECT_EQ(s.backed(), 0);
  EXPECT_EQ(d.device_bytes(), 0u);
  EXPECT_EQ(d.position_limit(), 0);
  EXPECT_EQ(static_cast<int64_t>(used()) - static_cast<int64_t>(used_before),
            static_cast<int64_t>(s.kv_device_bytes()) - static_cast<int64_t>(held_before));
}

// A window hands its rows' features over: the ring holds them (the prompt's window, and the block
// drafted from it changes nothing there). The range rules of later marks, and blocks declined
// without the features of the position before the block. The part ends on the checkpoint it
// took restored. Its blocks after the prompt continue its last token `token`, as the graphs'
// part's `blocks` do (`block_rows` the final rows of its greedy block).
void Inkling2Drafter::ring_range_and_declined_blocks(int32_t token, const PromptBlocks& blocks,
                                                     const std::vector<float>& block_rows) {
  Session& s = session();
  Drafter& d = s.drafter();
  ASSERT_TRUE(d.active());
  EXPECT_TRUE(s.drafting());
  EXPECT_EQ(d.ring_lo(), 0);
  EXPECT_EQ(d.ring_hi(), 4);
  // A checkpoint holds the ring and the windowed layers' caches: written back over another
  // conversation's, the block drafts what it drafted before (the graphs' part's greedy block).
  core::RunningStateRegions regions;
  ASSERT_TRUE(s.checkpoint(4, true, regions).ok());
  // The last five regions are the drafter's: the ring, then the K and V rings of layers 0 and 2.
  uint64_t drafter_bytes = 0;
  std::vector<std::vector<uint8_t>> saved;
  for (size_t i = regions.main.size() - 5; i < regions.main.size(); ++i) {
    saved.push_back(drafter_read<uint8_t>(regions.main[i].device, regions.main[i].bytes));
    drafter_bytes += regions.main[i].bytes;
  }
  EXPECT_EQ(drafter_bytes, 294912u + 4 * 128 * 2048);
  EXPECT_EQ(drafter_bytes, d.checkpoint_bytes());
  ASSERT_EQ(blocks.greedy_ids.size(), 7u);
  const int32_t* before = blocks.greedy_ids.data();
  int32_t after[8] = {};
  int32_t count = 0;
  for (size_t i = 0; i < saved.size(); ++i)
    ASSERT_EQ(cudaMemset(regions.main[regions.main.size() - 5 + i].device, 0, saved[i].size()), cudaSuccess);
  d.forget();
  for (size_t i = 0; i < saved.size(); ++i)
    ASSERT_EQ(cudaMemcpy(regions.main[regions.main.size() - 5 + i].device, saved[i].data(), saved[i].size(),
                         cudaMemcpyHostToDevice),
              cudaSuccess);
  ASSERT_TRUE(s.restore(4, core::StateBytes{}).ok());
  EXPECT_EQ(d.ring_lo(), 0);
  EXPECT_EQ(d.ring_hi(), 4);
  ASSERT_TRUE(d.draft_block(token, 4, 7, s.stream()).ok());
  ASSERT_TRUE(d.draft_end(after, nullptr, 7, &count, {}, s.stream()).ok());
  ASSERT_EQ(count, 7);
  EXPECT_EQ(std::vector<int32_t>(after, after + 7), std::vector<int32_t>(before, before + 7));
  // The ids alone cannot see the regions: the test pack's head picks stand so far clear that
  // a block over zeroed context drafts the same ids (and probabilities of 1). What the block read
  // can: its final rows went through the windowed layers' attention over positions 0 .. 3, so
  // they are the graphs' part's block's bit for bit (the same state and launches) only when both
  // layers' K and V came back; and the ring's row of position 3, which the block takes for the
  // Markov head's context, is the checkpoint's.
  const std::vector<float> final_rows = drafter_read<float>(d.state().scratch->final_rows, 8 * 2304);
  ASSERT_EQ(final_rows.size(), block_rows.size());
  EXPECT_EQ(std::memcmp(final_rows.data(), block_rows.data(), final_rows.size() * 4), 0)
      << "the block's final rows after the restore are not the prompt state's";
  const std::vector<uint8_t> ring_row = drafter_read<uint8_t>(d.state().prev_ring_row, 2304 * 4);
  EXPECT_EQ(std::memcmp(ring_row.data(), saved[0].data() + 3 * 2304 * 4, ring_row.size()), 0)
      << "the block's ring row of position 3 is not the checkpoint's";
  // A block at 4 drafts 7 rows for 5 wanted and hands back 5; 2 wanted run a 3-row head.
  for (const auto& [wanted, rows] : {std::pair<int, int>{5, 7}, {2, 3}}) {
    ASSERT_TRUE(d.draft_block(token, 4, wanted, s.stream()).ok());
    EXPECT_EQ(d.pending_rows(), rows) << wanted;
    int32_t ids[8] = {};
    float probs[8] = {};
    int32_t n = -1;
    ASSERT_TRUE(d.draft_end(ids, probs, wanted, &n, {}, s.stream()).ok());
    EXPECT_EQ(n, wanted);
  }
  // The tail: a 3-row block finished for 7 rows asks the session's continue test with its three
  // probabilities and 1.0 after them; agreed, the head drafts rows 3 .. 6 and the 7 drafts are
  // the 7-row block's; refused, the block keeps its 3. A 7-row block never asks (the greedy block
  // after the sampled ones below).
  {
    float block_probs[8] = {};
    ASSERT_TRUE(d.draft_block(token, 4, 2, s.stream()).ok());
    int32_t three[8] = {}, n = -1;
    ASSERT_TRUE(d.draft_end(three, block_probs, 3, &n, {}, s.stream()).ok());
    ASSERT_EQ(n, 3);
    for (const bool agree : {true, false}) {
      int asks = 0;
      const model::DraftNext next = [&](const float* p, int32_t drafted, int32_t wanted) {
        ++asks;
        EXPECT_EQ(drafted, 3);
        EXPECT_EQ(wanted, 7);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(p[i], block_probs[i]) << i;
        EXPECT_EQ(p[3], 1.0f);
        return agree;
      };
      ASSERT_TRUE(d.draft_block(token, 4, 2, s.stream()).ok());
      EXPECT_EQ(d.pending_rows(), 3);
      int32_t ids[8] = {};
      model::ModelSession& face = s;
      ASSERT_TRUE(face.draft_end(ids, nullptr, 7, &n, next).ok());
      EXPECT_EQ(asks, 1);
      ASSERT_EQ(n, agree ? 7 : 3) << agree;
      EXPECT_EQ(std::vector<int32_t>(ids, ids + n), std::vector<int32_t>(before, before + n)) << agree;
    }
  }
  // A sampled block: the draw's counter hash and seed decide it, so the same seed drafts the same
  // block again, ids and probabilities bit-equal (the graphs' part drafts the prompt's seed three
  // times over: `blocks.sampled_ids`); other seeds draw other blocks (up to four tried, stopping
  // at the first that draws another: a block costs some 0.7 CPU-s here), and a draw is not the
  // greedy block.
  {
    DsDrawMeta draw = hot_draw(0);
    const auto sampled_block = [&](uint64_t seed, std::vector<int32_t>& ids, std::vector<float>& probs) {
      draw.seed = seed;
      ids.assign(8, -1);
      probs.assign(8, -1.0f);
      int32_t n = -1;
      ASSERT_TRUE(d.draft_block(token, 4, 7, s.stream(), &draw).ok());
      EXPECT_TRUE(d.state().sampled);
      EXPECT_EQ(d.state().sampled_rows, 7);
      ASSERT_TRUE(d.draft_end(ids.data(), probs.data(), 7, &n, {}, s.stream()).ok());
      ASSERT_EQ(n, 7);
      ids.resize(7);
      probs.resize(7);
    };
    const std::vector<int32_t>& first = blocks.sampled_ids;
    ASSERT_EQ(first.size(), 7u);
    std::vector<int32_t> other;
    std::vector<float> other_p;
    const std::vector<int32_t> greedy(before, before + 7);
    bool seed_tells = false, drawn = first != greedy;
    for (uint64_t seed = 12; seed < 16 && !seed_tells; ++seed) {
      sampled_block(seed, other, other_p);
      seed_tells = other != first;
      drawn = drawn || other != greedy;
    }
    EXPECT_TRUE(seed_tells) << "four other seeds drew seed " << kPromptDrawSeed << "'s block";
    EXPECT_TRUE(drawn) << "the draws are the greedy block";
    // A greedy block after them is the greedy block again; its 7 rows never ask the session's
    // continue test.
    int32_t ids[8] = {}, n = -1;
    int asks = 0;
    ASSERT_TRUE(d.draft_block(token, 4, 7, s.stream()).ok());
    EXPECT_FALSE(d.state().sampled);
    model::ModelSession& face = s;
    ASSERT_TRUE(face.draft_end(ids, nullptr, 7, &n, [&](const float*, int32_t, int32_t) { return ++asks > 0; }).ok());
    EXPECT_EQ(asks, 0);
    ASSERT_EQ(n, 7);
    EXPECT_EQ(std::vector<int32_t>(ids, ids + 7), greedy);
  }
  // The ring must hold the position before the block.
  for (int64_t p : {int64_t{5}, int64_t{0}}) {
    ASSERT_TRUE(d.draft_block(500, p, 7, s.stream()).ok());
    EXPECT_EQ(d.pending_rows(), 0) << p;
  }
  int32_t n = -1;
  ASSERT_TRUE(d.draft_end(nullptr, nullptr, 7, &n, {}, s.stream()).ok());
  EXPECT_EQ(n, 0);
  // [0, 100), then a mark inside it and one apart from it.
  d.forget();
  d.mark_dirty(0, 100);
  ASSERT_TRUE(d.draft_block(500, 60, 7, s.stream()).ok());  // 59 lies below 100 - 32
  EXPECT_EQ(d.pending_rows(), 0);
  d.mark_dirty(50, 10);
  EXPECT_EQ(d.ring_lo(), 0);
  EXPECT_EQ(d.ring_hi(), 60);
  d.mark_dirty(200, 5);
  EXPECT_EQ(d.ring_lo(), 200);
  EXPECT_EQ(d.ring_hi(), 205);
  // A restore keeps the last 16 positions; a batch window or a prompt reader none.
  d.restore(10);
  EXPECT_EQ(d.ring_lo(), 0);
  EXPECT_EQ(d.ring_hi(), 10);
  d.restore(100);
  EXPECT_EQ(d.ring_lo(), 84);
  EXPECT_EQ(d.ring_hi(), 100);
  d.forget();
  ASSERT_TRUE(d.draft_block(500, 100, 7, s.stream()).ok());
  EXPECT_EQ(d.pending_rows(), 0);
  // The checkpoint written back and restored once more: the session stands as the prompt's window
  // left it (the undrafted ids' part goes on from there).
  for (size_t i = 0; i < saved.size(); ++i)
    ASSERT_EQ(cudaMemcpy(regions.main[regions.main.size() - 5 + i].device, saved[i].data(), saved[i].size(),
                         cudaMemcpyHostToDevice),
              cudaSuccess);
  ASSERT_TRUE(s.restore(4, core::StateBytes{}).ok());
  EXPECT_EQ(d.ring_lo(), 0);
  EXPECT_EQ(d.ring_hi(), 4);
}


// A drafter of the session's features with int8 caches beside the session's fp16 one: the prompt
// window's features taken again store, in every full-context layer, int8 codes with a scale per
// 64-value half that give back the fp16 cache's values. Bound: the fp16 value is the float
// rounded to 11 bits (2^-11 relative) and the code is the float over the scale rounded to the
// nearest integer (half a scale), the scale itself an fp16 rounding of the half's largest
// magnitude over 127; a misplaced head, position or half, or a wrong scale, misses by whole
// scales. Each half's largest value stores +-127. Its block drafts the fp16 block's ids, and its
// cells are int8 records (keys, values and both scale planes) that an fp16 drafter refuses.
void Inkling2Drafter::int8_caches_follow_the_fp16_ones(int32_t token, const std::vector<int32_t>& ids16,
                                                       const std::vector<float>& final16) {
  Session& s = session();
  Drafter& d = s.drafter();
  InklingModel& m = *dynamic_cast<InklingModel*>(loaded_->model.get());
  Drafter q;
  std::string error;
  ASSERT_TRUE(q.create(m.drafter_weights.get(), m.pack.geometry, 64, d.feature_rows(), error,
                       d.feature_plane(0), true)) << error;
  ASSERT_TRUE(q.grow(16, error)) << error;
  EXPECT_GE(q.position_limit(), 24);
  int full_context = 0;
  for (const DsLayerCache& c : q.state().caches) full_context += c.windowed ? 0 : 1;
  ASSERT_GE(full_context, 1);
  EXPECT_EQ(q.cell_bytes(1000), 2112000u * static_cast<uint64_t>(full_context));
  EXPECT_EQ(d.cell_bytes(1000), 4096000u * static_cast<uint64_t>(full_context));
  const std::vector<int32_t> positions = {0, 1, 2, 3};
  int32_t* at = nullptr;
  ASSERT_EQ(cudaMalloc(&at, 16), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(at, positions.data(), 16, cudaMemcpyHostToDevice), cudaSuccess);
  q.take_features(at, 4, s.stream());
  q.mark_dirty(0, 4);
  ASSERT_EQ(cudaStreamSynchronize(s.stream()), cudaSuccess);
  cudaFree(at);
  for (size_t l = 0; l < q.state().caches.size(); ++l) {
    const DsLayerCache& c8 = q.state().caches[l];
    const DsLayerCache& c16 = d.state().caches[l];
    ASSERT_EQ(c8.int8(), !c8.windowed) << l;
    ASSERT_FALSE(c16.int8());
    if (c8.windowed) continue;
    for (int plane = 0; plane < 2; ++plane) {
      const std::vector<uint16_t> h = drafter_read<uint16_t>(plane == 0 ? c16.k : c16.v, 4 * 1024);
      const std::vector<int8_t> codes = drafter_read<int8_t>(plane == 0 ? c8.k : c8.v, 4 * 1024);
      const std::vector<uint16_t> scales = drafter_read<uint16_t>(plane == 0 ? c8.k_scale : c8.v_scale, 4 * 16);
      for (int half = 0; half < 4 * 16; ++half) {
        const float scale = drafter_test::h2f(scales[static_cast<size_t>(half)]);
        float largest = 0.0f;
        int widest = 0;
        for (int t = 0; t < 64; ++t) {
          const size_t e = static_cast<size_t>(half) * 64 + static_cast<size_t>(t);
          const double value = drafter_test::h2f(h[e]);
          largest = std::max(largest, static_cast<float>(std::fabs(value)));
          widest = std::max(widest, std::abs(static_cast<int>(codes[e])));
          ASSERT_LE(std::fabs(codes[e] * static_cast<double>(scale) - value),
                    0.5 * scale * (1 + 1e-3) + std::ldexp(std::fabs(value), -10))
              << "layer " << l << " plane " << plane << " half " << half << " value " << t;
        }
        ASSERT_GT(largest, 0.0f);
        EXPECT_NEAR(scale, largest / 127.0f, largest / 127.0f * 2e-3) << l << " " << half;
        EXPECT_EQ(widest, 127) << l << " " << half;
      }
    }
  }
  int32_t ids8[8] = {}, n8 = 0;
  ASSERT_EQ(final16.size(), 8u * 2304);
  ASSERT_TRUE(q.draft_block(token, 4, 7, s.stream()).ok());
  ASSERT_EQ(q.pending_rows(), 7);
  ASSERT_TRUE(q.draft_end(ids8, nullptr, 7, &n8, {}, s.stream()).ok());
  const std::vector<float> final8 = drafter_read<float>(m.drafter_weights->scratch.final_rows, 8 * 2304);
  // The block's final rows: the int8 codes move them by 0.4% of the largest value (observed; 0.33%
  // with the target's attention conditioned, test::condition_attention); an
  // attention that read the codes as fp16 values moves them by 23%. Bound: 2% of the largest.
  double largest = 0.0, worst = 0.0;
  for (size_t i = 0; i < final8.size(); ++i) {
    largest = std::max(largest, static_cast<double>(std::fabs(final16[i])));
    worst = std::max(worst, static_cast<double>(std::fabs(final8[i] - final16[i])));
  }
  EXPECT_LE(worst, 0.02 * largest);
  ASSERT_EQ(ids16.size(), 7u);
  ASSERT_EQ(n8, 7);
  EXPECT_EQ(std::vector<int32_t>(ids8, ids8 + 7), ids16);
  // Cells: one int8 record a full-context layer, its planes the card's bytes.
  std::vector<model::KvCells> cells8, cells16;
  ASSERT_TRUE(q.read_back_cells(cells8, 4, s.stream()));
  ASSERT_TRUE(d.read_back_cells(cells16, 4, s.stream()));
  ASSERT_EQ(cells8.size(), static_cast<size_t>(full_context));
  const std::vector<uint64_t> sizes = {4096, 4096, 128, 128, 0};
  size_t r = 0;
  for (const DsLayerCache& c8 : q.state().caches) {
    if (c8.windowed) continue;
    const model::KvCells& cells = cells8[r++];
    EXPECT_EQ(cells.layer, 2);
    EXPECT_EQ(cells.cells, 4u);
    for (size_t part = 0; part < 5; ++part) EXPECT_EQ(cells.parts[part].size(), sizes[part]) << part;
    const void* planes[4] = {c8.k, c8.v, c8.k_scale, c8.v_scale};
    for (size_t part = 0; part < 4; ++part) {
      std::vector<uint8_t> host(sizes[part]);
      size_t off = 0;
      for (const core::ConversationBuffer::Chunk& chunk : cells.parts[part].chunks()) {
        std::copy(chunk.data.get(), chunk.data.get() + chunk.used, host.begin() + static_cast<long>(off));
        off += chunk.used;
      }
      EXPECT_EQ(host, drafter_read<uint8_t>(planes[part], sizes[part])) << part;
    }
  }
  EXPECT_TRUE(q.cells_fit(cells8, 0, 4));
  EXPECT_FALSE(q.cells_fit(cells16, 0, 4));
  EXPECT_FALSE(d.cells_fit(cells8, 0, 4));
  // Loaded into a fresh int8 drafter, the cells give back every plane's bytes.
  Drafter back;
  ASSERT_TRUE(back.create(m.drafter_weights.get(), m.pack.geometry, 64, d.feature_rows(), error,
                       d.feature_plane(0), true)) << error;
  ASSERT_TRUE(back.grow(16, error)) << error;
  size_t index = 0;
  ASSERT_TRUE(back.load_cells(cells8, index, 4, s.stream()));
  EXPECT_EQ(index, cells8.size());
  for (size_t l = 0; l < q.state().caches.size(); ++l) {
    const DsLayerCache& from = q.state().caches[l];
    const DsLayerCache& to = back.state().caches[l];
    if (from.windowed) continue;
    EXPECT_EQ(drafter_read<uint8_t>(to.k, 4096), drafter_read<uint8_t>(from.k, 4096)) << l;
    EXPECT_EQ(drafter_read<uint8_t>(to.v, 4096), drafter_read<uint8_t>(from.v, 4096)) << l;
    EXPECT_EQ(drafter_read<uint8_t>(to.k_scale, 128), drafter_read<uint8_t>(from.k_scale, 128)) << l;
    EXPECT_EQ(drafter_read<uint8_t>(to.v_scale, 128), drafter_read<uint8_t>(from.v_scale, 128)) << l;
  }
}

std::vector<double> drafter_floats(const float* p, size_t n) {
  const std::vector<float> f = drafter_read<float>(p, n);
  return std::vector<double>(f.begin(), f.end());
}
double drafter_bf16(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
double drafter_e4m3(uint8_t b) {
  const int e = (b >> 3) & 15, m = b & 7;
  const double v = e == 0 ? std::ldexp(m / 8.0, -6) : std::ldexp(1.0 + m / 8.0, e - 7);
  return (b & 0x80) ? -v : v;
}
// The values of NVFP4 planes: codes (16 a group, low nibble first), then E4M3 group scales; each
// value its group scale times its code (six significant bits at most: exact in float), the
// tensor's global scale apart.
test::DsparkRefProduct drafter_nvfp4(const void* planes, const float* global, int64_t rows, int64_t cols) {
  static const float kMag[16] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6, -0.0f, -0.5f, -1, -1.5f, -2, -3, -4, -6};
  const std::vector<uint8_t> b = drafter_read<uint8_t>(planes, static_cast<size_t>(rows * cols * 9 / 16));
  test::DsparkRefProduct out;
  out.scale = drafter_read<float>(global, 1)[0];
  out.values.resize(static_cast<size_t>(rows * cols));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c0 = 0; c0 < cols; c0 += 16) {  // a group's scale decoded once
      const float s = static_cast<float>(
          drafter_e4m3(b[static_cast<size_t>(rows * cols / 2 + kernels::nvfp4p::scale_index(r, c0 / 16, cols))]));
      const uint8_t* bytes = b.data() + static_cast<size_t>(r * cols / 2 + c0 / 2);
      float* to = out.values.data() + static_cast<size_t>(r * cols + c0);
      for (int i = 0; i < 8; ++i) {
        to[2 * i] = s * kMag[bytes[i] & 15];
        to[2 * i + 1] = s * kMag[bytes[i] >> 4];
      }
    }
  return out;
}
std::vector<uint8_t> drafter_pack_bytes(const std::string& path, const pack::TensorInfo& t) {
  std::vector<uint8_t> out(t.bytes);
  const int fd = platform::file_open_read(path);
  EXPECT_TRUE(platform::file_read_exact_at(fd, out.data(), t.bytes, t.offset));
  platform::file_close(fd);
  return out;
}

// The block's final rows and its first draft against the CPU model fed the features the prompt's
// window handed over. The model rounds where the engine stores rounded values (BF16 activations
// into the products, FP16 keys, values, queries and attention weights, 8-bit activation blocks)
// and reads the engine's own NVFP4 and Q8 weights; it follows the engine's side of the roundings
// within float error of a midpoint (the cache cells as stored, the rest by reading a row again
// with a decision turned, from the engine's cells and residual rows: DsparkReference), and every
// cell of every layer must then be its rounding or such a tie. Tolerance: what is left are the
// float sums against double ones, which leave the rows within 6e-7 of their largest value
// (observed on the small-norm pack; 2.5e-7, the hidden rows the reference reads again 3.1e-7, on
// the pack of conditioned attention the test reads); the bound is 5e-6. One BF16 step of an
// attention output not followed moves a row by some 1e-3; one head's attention output or value
// rows scaled by 1.01 move the rows by 6e-3 and more (one value head's rows in the model: 8.4e-3
// to 1.05e-2, and 7.2e-3 to 8.8e-3 with conditioned attention). The first draft must be the
// model's exact argmax when that stands clear of the next logit by kFirstDraftBound of the
// largest, else lie within it of the largest: the head reads 8-bit blocks of its input, and one
// code taken the other way at a midpoint moves a logit by about one part in 127 x 48 (a code step
// over a 2,304-term sum).
constexpr double kBlockRowBound = 5e-6;
constexpr double kFirstDraftBound = 1e-3;
void Inkling2Drafter::block_follows_the_reference(int32_t token, const PromptBlocks& blocks,
                                                  std::vector<float>& block_rows) {
  Session& s = session();
  Drafter& d = s.drafter();
  InklingModel& m = *dynamic_cast<InklingModel*>(loaded_->model.get());
  const DsparkWeights& w = *m.drafter_weights;
  const InklingGeometry& g = m.pack.geometry;
  std::array<std::vector<float>, 4> planes;
  for (int k = 0; k < 4; ++k) planes[static_cast<size_t>(k)] = drafter_read<float>(d.feature_plane(k), 4 * 2304);
  // The last block drafted (the graphs' part's last: the greedy block at 4 after `token`).
  const std::vector<int32_t>& ids = blocks.greedy_ids;
  ASSERT_EQ(ids.size(), 7u);
  const std::vector<float> engine = drafter_read<float>(w.scratch.final_rows, 8 * 2304);
  block_rows = engine;

  test::DsparkRefWeights rw;
  for (int l = 0; l < 3; ++l) {
    const DsparkLayer& L = w.layers[static_cast<size_t>(l)];
    test::DsparkRefLayer& R = rw.layers[static_cast<size_t>(l)];
    test::DsparkRefProduct* products[7] = {&R.q, &R.k, &R.v, &R.o, &R.gate, &R.up, &R.down};
    for (int i = 0; i < 7; ++i) {
      const auto [rows, cols] = dspark_product_shape(i, w.ff);
      *products[i] = drafter_nvfp4(L.products[i], L.product_scales + i, rows, cols);
    }
    const auto planes_of = [](const void* p, std::vector<int8_t>& codes, std::vector<double>& scales) {
      codes = drafter_read<int8_t>(p, 1024 * 2304);
      const std::vector<uint16_t> h = drafter_read<uint16_t>(static_cast<const int8_t*>(p) + 1024 * 2304, 1024 * 72);
      scales.resize(h.size());
      for (size_t i = 0; i < h.size(); ++i) scales[i] = __half2float(__ushort_as_half(h[i]));
    };
    planes_of(L.k_ctx, R.k_ctx_codes, R.k_ctx_scales);
    planes_of(L.v_ctx, R.v_ctx_codes, R.v_ctx_scales);
    R.attn_norm = drafter_floats(L.attn_norm, 2304);
    R.post_norm = drafter_floats(L.post_attention_norm, 2304);
    R.feature_norm = drafter_floats(L.feature_norm, 2304);
    R.q_norm = drafter_floats(L.q_norm, 128);
    R.k_norm = drafter_floats(L.k_norm, 128);
    R.k_ctx_norm = drafter_floats(L.k_ctx_norm, 128);
    R.windowed = L.windowed;
  }
  rw.ff = w.ff;
  rw.window = w.sliding_window;
  rw.rope_base = w.rope_base;
  rw.eps = w.eps;
  const std::vector<uint8_t> fuse = drafter_pack_bytes(path_, g.tensors.at("dspark.fuse_weight"));
  for (int i = 0; i < 16; ++i) {
    float f;
    std::memcpy(&f, fuse.data() + 4 * i, 4);
    rw.fuse_raw[static_cast<size_t>(i)] = f;
  }
  rw.mask = drafter_floats(w.mask_row, 2304);
  rw.final_norm = drafter_floats(w.final_norm, 2304);
  rw.markov_norm = drafter_floats(w.markov_norm, 2304);
  const auto bf16s = [](const std::vector<uint16_t>& v) {
    std::vector<double> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = drafter_bf16(v[i]);
    return out;
  };
  rw.embedding = bf16s(drafter_read<uint16_t>(m.embd_host, 512 * 2304));
  rw.embedding_norm = drafter_floats(static_cast<const float*>(m.embd_norm), 2304);
  rw.markov_rows = bf16s(drafter_read<uint16_t>(w.markov_rows_host, 512 * 256));
  const std::vector<uint8_t> rnn = drafter_pack_bytes(path_, g.tensors.at("dspark.markov.rnn.weight"));
  std::vector<uint16_t> rnn16(rnn.size() / 2);
  std::memcpy(rnn16.data(), rnn.data(), rnn.size());
  rw.rnn = bf16s(rnn16);
  rw.rnn_bias = drafter_floats(w.markov_rnn_bias, 768);
  rw.out_w = bf16s(drafter_read<uint16_t>(w.markov_out, 2304 * 256));
  rw.out_bias = drafter_floats(w.markov_out_bias, 2304);
  const std::vector<uint8_t> head_bf16 = drafter_pack_bytes(path_, g.tensors.at("output.weight"));
  std::vector<uint8_t> head(512 * 72 * 34);
  pack::convert_chunk(static_cast<uint8_t>(core::LoadConversion::bf16_to_q8_0), head_bf16.data(), head_bf16.size(),
                      head.data());
  rw.head_codes.resize(512 * 2304);
  rw.head_scales.resize(512 * 72);
  for (size_t b = 0; b < 512 * 72; ++b) {
    uint16_t h;
    std::memcpy(&h, head.data() + 34 * b, 2);
    rw.head_scales[b] = __half2float(__ushort_as_half(h));
    std::memcpy(rw.head_codes.data() + 32 * b, head.data() + 34 * b + 2, 32);
  }
  rw.vocab = 512;
  rw.softcap = w.logit_softcap;

  // What the engine left of the block for the reference to follow: every layer's FP16 cells of
  // the context and the block's rows, and the block's residual rows after the last layer.
  test::DsparkReference::Seen seen;
  for (int l = 0; l < 3; ++l) {
    const DsLayerCache& c = d.state().caches[static_cast<size_t>(l)];
    for (int64_t pos = 0; pos < 12; ++pos) {
      const int64_t row = c.windowed ? pos % c.capacity : pos;
      for (int kv = 0; kv < 2; ++kv) {
        const std::vector<uint16_t> h =
            drafter_read<uint16_t>(static_cast<const uint16_t*>(kv == 0 ? c.k : c.v) + row * 1024, 1024);
        std::vector<double>& cell = seen.cells[static_cast<size_t>(l)][pos][static_cast<size_t>(kv)];
        for (uint16_t b : h) cell.push_back(__half2float(__ushort_as_half(b)));
      }
    }
  }
  const std::vector<float> residual = drafter_read<float>(w.scratch.hidden, 8 * 2304);
  for (int r = 0; r < 8; ++r) seen.hidden.emplace_back(residual.begin() + r * 2304, residual.begin() + (r + 1) * 2304);
  test::DsparkReference ref(rw);
  ref.follow(&seen);
  for (int p = 0; p < 4; ++p) {
    std::array<std::vector<double>, 4> f;
    for (int k = 0; k < 4; ++k)
      f[static_cast<size_t>(k)].assign(planes[static_cast<size_t>(k)].begin() + p * 2304,
                                       planes[static_cast<size_t>(k)].begin() + (p + 1) * 2304);
    ref.commit(f, p);
  }
  const std::vector<std::vector<double>> want = ref.block(token, 4);
  std::printf("[ reference ] DSpark block: %lld cache cells taken, %lld decisions turned over %lld rows read again\n",
              static_cast<long long>(ref.cells_taken()), static_cast<long long>(ref.decisions_turned()),
              static_cast<long long>(ref.rows_reread()));
  EXPECT_EQ(ref.cells_apart(), 0) << "cache cells apart from the reference's";
  EXPECT_LE(ref.hidden_apart(), kBlockRowBound);
  for (int r = 0; r < 8; ++r) {
    double worst = 0, mag = 0;
    for (int i = 0; i < 2304; ++i) {
      worst = std::max(worst, std::fabs(engine[static_cast<size_t>(r * 2304 + i)] - want[static_cast<size_t>(r)][static_cast<size_t>(i)]));
      mag = std::max(mag, std::fabs(want[static_cast<size_t>(r)][static_cast<size_t>(i)]));
    }
    EXPECT_LE(worst, kBlockRowBound * mag) << "row " << r << ": " << worst << " of " << mag;
  }
  const std::vector<double> logits = ref.first_draft_logits();
  double gap = 0;
  const int32_t best = test::argmax(logits, &gap);
  double mag = 0;
  for (double v : logits) mag = std::max(mag, std::fabs(v));
  if (gap > kFirstDraftBound * mag) {
    EXPECT_EQ(ids[0], best);
  } else {
    EXPECT_GE(logits[static_cast<size_t>(ids[0])], logits[static_cast<size_t>(best)] - kFirstDraftBound * mag);
  }
}

// Two sessions drafting in one batched pass get the drafts each drafts alone, ids and
// probabilities bit for bit (block rows 8 each, as a lone block has), after a batch window of
// all three handed them their features; three sessions asking different counts get the first
// rows of their own blocks; one whose features are stale drafts nothing and the other drafts
// alone (after the batched passes' part, which goes on from the same window). The first session
// holds the prompt and whatever windows ran after it: the batch window rereads position 4, with
// the sampling settings of hot_sampler(), so that its own block draws (checked) while a batch
// drafts greedily: its block alone is the greedy block of its drafter. The same batch window
// reads the second session's 6-row prompt and the third's 3-row one, rows of three shapes beside
// each other.
void Inkling2Drafter::batched_drafts_are_each_sessions_own(int32_t token, AloneBlocks& alone) {
  Session& a = session(0);
  Session& b = session(1);
  Session& c = session(2);
  const std::vector<int32_t> other = {9, 250, 33, 480, 71, 123}, third = {77, 3, 411};
  const auto same = [](const Drafted& got, const Drafted& want) {
    EXPECT_EQ(got.ids, want.ids);
    EXPECT_EQ(got.probs, want.probs);
  };
  const auto take = drafts_taken;
  model::ModelSession* both[2] = {&a, &b};
  model::ModelSession* all[3] = {&a, &b, &c};
  // A batch window of the three hands each session its rows' features: the first two draft at
  // the next position, in one pass, what each drafts alone there.
  const kernels::SamplerParams sp = hot_sampler();
  const int32_t at_four = token;
  int32_t picks[3] = {-1, -1, -1};
  model::DecodeRequest w[3];
  w[0].tokens = &at_four;
  w[0].count = 1;
  w[0].position = 4;
  w[0].last_pick = &picks[0];
  w[0].sampler = &sp;
  w[1].tokens = other.data();
  w[1].count = static_cast<int32_t>(other.size());
  w[1].position = 0;
  w[1].last_pick = &picks[1];
  w[2].tokens = third.data();
  w[2].count = static_cast<int32_t>(third.size());
  w[2].position = 0;
  w[2].last_pick = &picks[2];
  ASSERT_TRUE(a.decode_batch(all, w, 3).ok());
  EXPECT_EQ(a.drafter().ring_hi(), 5);
  EXPECT_EQ(b.drafter().ring_hi(), 6);
  EXPECT_EQ(c.drafter().ring_hi(), 3);
  const int64_t positions[3] = {5, 6, 3};
  for (int i = 0; i < 3; ++i) {
    alone.req[i].last_token = picks[i];
    alone.req[i].position = positions[i];
    alone.req[i].most = 15;
  }
  model::DraftRequest &na = alone.req[0], &nb = alone.req[1], &nc = alone.req[2];
  // The first session's greedy block through its drafter; its own draft draws with its settings.
  ASSERT_TRUE(a.drafter().draft_block(na.last_token, na.position, 7, a.stream()).ok());
  EXPECT_FALSE(a.drafter().state().sampled);
  alone.block[0] = take(a);
  ASSERT_TRUE(a.draft(na).ok());
  EXPECT_TRUE(a.drafter().state().sampled);
  EXPECT_EQ(a.drafter().proposal().rows, 7);
  take(a);
  ASSERT_TRUE(b.draft(nb).ok());
  alone.block[1] = take(b);
  const Drafted& alone_a = alone.block[0];
  const Drafted& next_b = alone.block[1];
  ASSERT_EQ(alone_a.ids.size(), 7u);
  ASSERT_EQ(next_b.ids.size(), 7u);
  const model::DraftRequest* next[2] = {&na, &nb};
  ASSERT_TRUE(a.draft_batch(both, next, 2).ok());
  EXPECT_EQ(b.drafter().state().batch_row, 1);
  same(take(a), alone_a);
  same(take(b), next_b);

  // Three sessions asking 2, 7 and 4 rows: one pass whose blocks all run 8 rows, each session
  // handed back the first rows of what it drafts alone.
  ASSERT_TRUE(c.draft(nc).ok());
  alone.block[2] = take(c);
  const Drafted& next_c = alone.block[2];
  ASSERT_EQ(next_c.ids.size(), 7u);
  model::ModelSession* three[3] = {&a, &b, &c};
  model::DraftRequest ask[3] = {na, nb, nc};
  ask[0].most = 2;
  ask[1].most = 7;
  ask[2].most = 4;
  const model::DraftRequest* asks[3] = {&ask[0], &ask[1], &ask[2]};
  ASSERT_TRUE(a.draft_batch(three, asks, 3).ok());
  for (int i = 0; i < 3; ++i) {
    Session& s = *dynamic_cast<Session*>(three[i]);
    EXPECT_NE(s.drafter().state().batch, nullptr) << i;
    EXPECT_EQ(s.drafter().state().batch_row, i);
    EXPECT_EQ(s.drafter().pending_rows(), ask[i].most) << i;
  }
  same(take(a), alone_a.first(2));
  same(take(b), next_b);
  same(take(c), next_c.first(4));
}

// A member whose features are stale (its ring forgotten, as a prompt reader or a restore leaves
// it) drafts nothing in a batch, and the other drafts alone: its own (greedy) block.
void stale_member_drafts_nothing(Session& a, Session& b, const AloneBlocks& alone) {
  model::ModelSession* both[2] = {&a, &b};
  const model::DraftRequest* next[2] = {&alone.req[0], &alone.req[1]};
  b.drafter().forget();
  ASSERT_TRUE(a.draft_batch(both, next, 2).ok());
  EXPECT_EQ(a.drafter().state().batch, nullptr);  // a alone: its own block
  const Drafted got = drafts_taken(a);
  EXPECT_EQ(got.ids, alone.block[0].ids);
  EXPECT_EQ(got.probs, alone.block[0].probs);
  EXPECT_TRUE(drafts_taken(b).ids.empty());
}

// Drafts change no id. The undrafted greedy ids after the prompt (a window a token); a block
// after the first id, whose verifying window's first pick is the undrafted second id with the
// block's first draft corrupted (each window checks its drafts against its own picks); and
// `trevik generate --spec 8` printing the four undrafted ids with each block a line of the draft
// log: "D", the position, the last token and 7 id/probability pairs. (Generate's first block is
// this block, drafted from the same state, so its verifying window is this window uncorrupted.
// Its first three drafts are not the undrafted ids that follow, so that the ids generate prints
// rest on the window's verdict.)
// The reference `ref` follows each of the one-row windows (`followed`: its logits at each).
void Inkling2Drafter::undrafted_ids(int32_t token, std::vector<int32_t>& plain, test::Inkling2Reference& ref,
                                    std::vector<std::vector<double>>& followed) {
  Session& s = session();
  plain = {token};
  int32_t pick = -1;
  std::vector<float> logits(kDrafterVocab);
  model::DecodeRequest one;
  one.tokens = &plain[0];
  one.count = 1;
  one.position = 4;
  one.last_pick = &pick;
  one.logits = logits.data();
  ASSERT_TRUE(s.decode_window(one).ok());
  followed.push_back(testing_rows::follow(ref, s, plain[0], 1, 0, 4, logits));
  plain.push_back(pick);

  model::DraftRequest d;
  d.last_token = plain[0];
  d.position = 4;
  d.most = 15;
  ASSERT_TRUE(s.draft(d).ok());
  std::vector<int32_t> window(16, -1);
  window[0] = plain[0];
  float probs[15] = {};
  int32_t n = -1;
  ASSERT_TRUE(s.draft_end(window.data() + 1, probs, 15, &n).ok());
  ASSERT_EQ(n, 7);
  for (int32_t i = 0; i < n; ++i) {
    EXPECT_GE(window[1 + i], 0);
    EXPECT_LT(window[1 + i], kDrafterVocab);
    EXPECT_GT(probs[i], 0.0f);
    EXPECT_LE(probs[i], 1.0f);
  }
  // Generate's first block is this block: taking every draft would print other ids than the
  // undrafted ones (checked at the end).
  const std::vector<int32_t> drafted(window.begin() + 1, window.begin() + 4);
  window[1] = (window[1] + 1) % kDrafterVocab;
  std::vector<int32_t> picks(8, -1);
  model::DecodeRequest r;
  r.tokens = window.data();
  r.count = 8;
  r.position = 4;
  r.picks = picks.data();
  ASSERT_TRUE(s.decode_window(r).ok());
  EXPECT_EQ(picks[0], plain[1]);
  // The third and fourth undrafted ids: one-row windows after the second and the third (they
  // rewrite the positions the block's drafts took).
  for (int64_t position = 5; position <= 6; ++position) {
    one.tokens = &plain.back();
    one.position = position;
    ASSERT_TRUE(s.decode_window(one).ok());
    followed.push_back(testing_rows::follow(ref, s, plain.back(), 1, 0, position, logits));
    plain.push_back(pick);
  }
  EXPECT_NE(drafted, std::vector<int32_t>(plain.begin() + 1, plain.end()));
}

// A conversation parked as the serve runtime parks it (its checkpoint regions and its cells) and
// resumed in another session drafts what it drafted before: the cells carry the full-context
// layer's keys and values after the target's caches. Cells without the drafter's record, or with
// a record of other positions, are refused before a byte is written.
void Inkling2Drafter::parked_cells_round_trip(const model::DraftRequest& na, const std::vector<int32_t>& next_a) {
  Session& a = session(0);
  Session& c = session(2);
  const int64_t n = na.position;
  core::RunningStateRegions from;
  ASSERT_TRUE(a.checkpoint(n, false, from).ok());
  std::vector<std::vector<uint8_t>> saved;
  for (const core::StateSegment& r : from.main) saved.push_back(drafter_read<uint8_t>(r.device, r.bytes));
  std::vector<model::KvCells> cells;
  ASSERT_TRUE(a.read_cells(cells, n).ok());
  ASSERT_GE(cells.size(), 2u);
  // The drafter's record: layer 1 (the full-context one) of n positions, its keys and values.
  const model::KvCells& mine = cells.back();
  EXPECT_EQ(mine.layer, 3);
  EXPECT_EQ(mine.cells, static_cast<uint64_t>(n));
  const uint64_t bytes = static_cast<uint64_t>(n) * 2048;
  ASSERT_EQ(mine.parts[0].size(), bytes);
  ASSERT_EQ(mine.parts[1].size(), bytes);
  const auto flat = [](const core::ConversationBuffer& b) {
    std::vector<uint8_t> out;
    for (const core::ConversationBuffer::Chunk& chunk : b.chunks())
      out.insert(out.end(), chunk.data.get(), chunk.data.get() + chunk.used);
    return out;
  };
  const DsLayerCache& full = a.drafter().state().caches.at(1);
  ASSERT_FALSE(full.windowed);
  EXPECT_EQ(flat(mine.parts[0]), drafter_read<uint8_t>(full.k, bytes));
  EXPECT_EQ(flat(mine.parts[1]), drafter_read<uint8_t>(full.v, bytes));
  uint64_t total = 0;
  for (const model::KvCells& k : cells) total += k.parts[0].size() + k.parts[1].size();
  EXPECT_EQ(static_cast<uint64_t>(a.cells_bytes(static_cast<uint64_t>(n))), total);

  // Refused: without the drafter's record, and with one of other positions. The drafter's cache
  // keeps its bytes.
  const std::vector<uint8_t> kept = drafter_read<uint8_t>(c.drafter().state().caches.at(1).k, bytes);
  std::vector<model::KvCells> short_cells;
  for (size_t i = 0; i + 1 < cells.size(); ++i) {
    short_cells.emplace_back();
    short_cells.back().layer = cells[i].layer;
    short_cells.back().cells = cells[i].cells;
    short_cells.back().word3 = cells[i].word3;
    short_cells.back().word4 = cells[i].word4;
    short_cells.back().granularity = cells[i].granularity;
    for (int part = 0; part < 2; ++part) {
      const std::vector<uint8_t> b = flat(cells[i].parts[static_cast<size_t>(part)]);
      short_cells.back().parts[static_cast<size_t>(part)].resize(b.size());
      uint64_t at = 0;
      for (const core::ConversationBuffer::Chunk& chunk : short_cells.back().parts[static_cast<size_t>(part)].chunks()) {
        std::memcpy(chunk.data.get(), b.data() + at, chunk.used);
        at += chunk.used;
      }
    }
  }
  model::Result refused = c.write_cells(short_cells, n);
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.message, "inkling2: a parked conversation has no drafter cells");
  cells.back().cells = static_cast<uint64_t>(n - 1);
  refused = c.write_cells(cells, n);
  EXPECT_EQ(refused.message, "inkling2: a parked conversation has no drafter cells");
  cells.back().cells = static_cast<uint64_t>(n);
  EXPECT_EQ(drafter_read<uint8_t>(c.drafter().state().caches.at(1).k, bytes), kept);

  // Resumed in session 2 (which holds another prompt): cells, regions copied back, restore.
  ASSERT_TRUE(c.write_cells(cells, n).ok());
  core::RunningStateRegions into;
  ASSERT_TRUE(c.checkpoint(n, false, into).ok());
  ASSERT_EQ(into.main.size(), from.main.size());
  for (size_t i = 0; i < into.main.size(); ++i) {
    ASSERT_EQ(into.main[i].bytes, saved[i].size());
    ASSERT_EQ(cudaMemcpy(into.main[i].device, saved[i].data(), saved[i].size(), cudaMemcpyHostToDevice), cudaSuccess);
  }
  ASSERT_TRUE(c.restore(n, core::StateBytes{}).ok());
  EXPECT_EQ(c.drafter().ring_hi(), n);
  ASSERT_TRUE(c.draft(na).ok());
  std::vector<int32_t> ids(15, -1);
  int32_t count = -1;
  ASSERT_TRUE(c.draft_end(ids.data(), nullptr, 15, &count).ok());
  ids.resize(static_cast<size_t>(std::max(count, 0)));
  EXPECT_EQ(ids, next_a);
}

// `trevik generate --spec 8` prints the first three undrafted ids: the prompt's, the window
// verifying the block drafted after it, and the window after that verifying window, which reads
// the rows the verified window kept (a fourth id would come from another window of the same kind;
// each id costs the program some 2.7 CPU-s here).
void Inkling2Drafter::generate_prints_the_undrafted_ids(const std::vector<int32_t>& plain) {
  ASSERT_EQ(plain.size(), 4u);
  const std::vector<int32_t> want(plain.begin(), plain.begin() + 3);
  std::string tokens;
  for (int32_t t : kDrafterPrompt) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
  test::TempTree dir;
  const std::string log_path = dir.path("draft.log");
  const test::RunResult run =
      test::run_program({TREVIK_ENGINE_BIN, "generate", "--model", path_, "--tokens", tokens, "--max-new", "3",
                         "--max-context", "8192", "--spec", "8", "--draft-log", log_path},
                        dir.path(""));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(test::printed_ids(run.out), want) << run.out << run.err;
  EXPECT_NE(run.err.find("drafter: DSpark, 3 layers"), std::string::npos) << run.err;
  const std::string log = test::slurp(log_path);
  EXPECT_GE(drafter_test::draft_log_blocks(log, 4), 1) << log;
}

// `trevik --serve --spec 8` serves the same three undrafted ids, with windows that verified
// drafts in its draft log. (A checkpoint pool of a few checkpoints: the default's 3 GiB of
// page-locked RAM would be zeroed at the start for the one checkpoint the request keeps.)
void Inkling2Drafter::serve_prints_the_undrafted_ids(const std::vector<int32_t>& plain) {
  ASSERT_EQ(plain.size(), 4u);
  const std::vector<int32_t> want(plain.begin(), plain.begin() + 3);
  std::string tokens;
  for (int32_t t : kDrafterPrompt) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
  test::TempTree dir;
  const std::string log_path = dir.path("draft.log");
  test::PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", path_, "--max-context", "8192", "--eos-ids", "0",
                            "--spec", "8", "--draft-log", log_path, "--checkpoint-pool-mib", "128"},
                           dir.path("serve.err")));
  engine.read_through("READY", 180000);
  std::string done;
  const std::vector<int32_t> ids = engine.gen("GEN 3 " + tokens + "\n", done, 180000);
  EXPECT_EQ(done.rfind("DONE ", 0), 0u) << done << test::slurp(dir.path("serve.err"));
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(60000), 0);
  EXPECT_EQ(ids, want);
  const std::string log = test::slurp(log_path);
  EXPECT_GE(drafter_test::drafted_windows(log), 1) << log;
}

// The undrafted ids against the reference that followed the windows they came from (`followed`:
// its logits after the prompt's window and after each one-row window, each within
// testing_rows::kLogitBound of the window's): every id is the reference's best, its best two
// logits more than ten times that bound apart.
void Inkling2Drafter::undrafted_ids_follow_the_reference(const std::vector<int32_t>& plain,
                                                         const std::vector<std::vector<double>>& followed) {
  ASSERT_EQ(followed.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) testing_rows::expect_pick(followed[i], plain[i], "id " + std::to_string(i));
}

// The batch plans of the larger batches, which the host flavour cannot afford to run through
// real blocks: each case's passes (first batch row, sessions, rows a session) and the sessions of
// each pass's sub-blocks (8 block rows a session, at most 64 a sub-block).
TEST(DsparkBatchPlan, PassesSubBlocksAndLoneDrafts) {
  EXPECT_EQ(batch_limits(20).pass, 16);
  EXPECT_EQ(batch_limits(20).most, 20);
  EXPECT_EQ(batch_limits(20).budget, 112);  // max(7 x 16, 4 x 20)
  EXPECT_EQ(batch_limits(2).budget, 14);
  EXPECT_EQ(batch_limits(100).most, 64);
  EXPECT_EQ(batch_limits(100).budget, 256);
  struct Pass {
    int32_t first, sessions, rows;
    std::vector<int32_t> subs;
  };
  struct Case {
    const char* what;
    int32_t most_sessions, asked;
    std::vector<int32_t> rows;
    bool alone;
    std::vector<Pass> passes;
  };
  const std::vector<int32_t> twenty_sevens(20, 7), ten_sevens(10, 7), twenty_twos(20, 2);
  std::vector<int32_t> mixed_twenty(20, 1);
  mixed_twenty[17] = 6;  // the second pass's largest ask sets its rows; the first pass keeps 1
  const std::vector<Case> cases = {
      {"2, 7 and 4 rows", 3, 3, {2, 7, 4}, false, {{0, 3, 7, {3}}}},
      {"20 of 7: 140 rows over the budget of 112", 20, 20, twenty_sevens, false,
       {{0, 16, 7, {8, 8}}, {16, 4, 7, {4}}}},
      // Every block keeps 8 rows whatever the ask: 8 sessions a sub-block.
      {"20 of 2: 40 rows in one pass", 20, 20, twenty_twos, false, {{0, 20, 2, {8, 8, 4}}}},
      {"20 of 1 and one 6: 120 rows", 20, 20, mixed_twenty, false, {{0, 16, 1, {8, 8}}, {16, 4, 6, {4}}}},
      {"10 of 7: 70 rows, 8 sessions a sub-block", 10, 10, ten_sevens, false, {{0, 10, 7, {8, 2}}}},
      {"65 asked: each alone", 65, 65, std::vector<int32_t>(65, 7), true, {}},
      {"65 asked of a model of 20", 20, 65, {7, 7}, true, {}},
      {"one drafting session", 4, 4, {7}, false, {}},
      {"none drafting", 4, 4, {}, false, {}},
  };
  for (const Case& c : cases) {
    const BatchPlan plan = plan_batch(batch_limits(c.most_sessions), c.asked, c.rows);
    EXPECT_EQ(plan.alone, c.alone) << c.what;
    ASSERT_EQ(plan.passes.size(), c.passes.size()) << c.what;
    for (size_t i = 0; i < c.passes.size(); ++i) {
      const BatchPass& p = plan.passes[i];
      EXPECT_EQ(p.first, c.passes[i].first) << c.what << " pass " << i;
      EXPECT_EQ(p.sessions, c.passes[i].sessions) << c.what << " pass " << i;
      EXPECT_EQ(p.rows, c.passes[i].rows) << c.what << " pass " << i;
      EXPECT_EQ(p.sub_blocks, c.passes[i].subs) << c.what << " pass " << i;
    }
  }
}

// The session drafter over one start. The prompt's window on the first session, followed by the
// reference, and the block graphs after it; the caches the pool backs (the second session); the
// block drafted after the prompt against the reference, then the ring's range rules (ending on
// the prompt's state restored from a checkpoint). Drafts change no id: the undrafted ids after
// the prompt's window and the verifying windows from there, held to the reference. The batch
// window after them and the drafts of all three sessions, alone and in batched passes (the first
// session with sampling settings); the first session's conversation parked and resumed in the
// third; the first session's sampled drafts checked as drawn, after its sampled row of the batch
// window. Then, with the model's start given back (its RAM beside a program's is more than either
// alone), `trevik generate --spec 8` and `--serve` print the undrafted ids.
TEST_F(Inkling2Drafter, CachesBlockRingDraftsAndTheProgramsIds) {
  std::string error;
  auto ref = test::Inkling2Reference::open(path_, error);
  ASSERT_TRUE(ref) << error;
  std::vector<float> logits(kDrafterVocab);
  const int32_t token = read_prompt(kDrafterPrompt, 0, logits.data());
  ASSERT_GE(token, 0);
  // The reference follows the prompt's window, then each one-row window (undrafted_ids).
  std::vector<std::vector<double>> followed;
  for (int i = 0; i < 4; ++i) {
    std::vector<double> want = testing_rows::follow(*ref, session(), kDrafterPrompt[static_cast<size_t>(i)], 4, i,
                                                    0, i == 3 ? logits : std::vector<float>());
    if (i == 3) followed.push_back(std::move(want));
  }
  PromptBlocks blocks;
  {
    SCOPED_TRACE("graphs replay the block's rows");
    graphs_replay_the_blocks_rows(token, blocks);
  }
  {
    SCOPED_TRACE("caches grow and trim with the pool");
    caches_grow_and_trim();
  }
  std::vector<float> block_rows;
  {
    SCOPED_TRACE("the block follows the reference");
    block_follows_the_reference(token, blocks, block_rows);
  }
  {
    SCOPED_TRACE("int8 caches follow the fp16 ones");
    int8_caches_follow_the_fp16_ones(token, blocks.greedy_ids, block_rows);
  }
  {
    SCOPED_TRACE("the ring's range and declined blocks");
    ring_range_and_declined_blocks(token, blocks, block_rows);
  }
  std::vector<int32_t> plain;
  {
    SCOPED_TRACE("the undrafted ids and the verifying windows");
    undrafted_ids(token, plain, *ref, followed);
  }
  ASSERT_EQ(plain.size(), 4u);
  AloneBlocks alone;
  {
    SCOPED_TRACE("batched drafts are each session's own");
    batched_drafts_are_each_sessions_own(token, alone);
  }
  if (HasFatalFailure()) return;
  {
    SCOPED_TRACE("a batched pass drafts what each block drafts alone");
    batched_pass_drafts_what_each_block_drafts_alone(alone);
  }
  {
    SCOPED_TRACE("a stale member drafts nothing");
    stale_member_drafts_nothing(session(0), session(1), alone);
  }
  {
    SCOPED_TRACE("the parked cells' round trip");
    parked_cells_round_trip(alone.req[0], alone.block[0].ids);
  }
  {
    SCOPED_TRACE("sampled drafts are checked as they were drawn");
    sampled_drafts_are_checked_as_they_were_drawn(alone.req[0]);
  }
  // The reference and the model given back before the programs start theirs.
  ref.reset();
  release_model();
  {
    SCOPED_TRACE("generate prints the undrafted ids");
    generate_prints_the_undrafted_ids(plain);
  }
  {
    SCOPED_TRACE("serve prints the undrafted ids");
    serve_prints_the_undrafted_ids(plain);
  }
  {
    SCOPED_TRACE("the undrafted ids follow the reference");
    undrafted_ids_follow_the_reference(plain, followed);
  }
}

// The draft a sampled block draws among a row's candidates: the first entry whose running
// probability passes the counter hash's uniform (the last entry when rounding leaves none).
int32_t drawn_among(const int32_t* ids, const float* probs, int64_t position, int32_t step, uint64_t seed) {
  const uint32_t h = dspark_draw_hash(static_cast<uint64_t>(position + step + 1), seed);
  const double u = static_cast<double>(h >> 8) * (1.0 / 16777216.0);
  double run = 0.0;
  int32_t last = -1;
  for (int32_t j = 0; j < kDsCandidates && ids[j] >= 0; ++j) {
    last = ids[j];
    run += probs[j];
    if (run > u) return ids[j];
  }
  return last;
}

// A sampled window after a sampled block checks the block's drafts as they were drawn: every
// row's pick is the sampler's model of the check against that row's candidates (draft j was drawn
// among the candidates of row j, which the model checks too), ids that leave the block stop the
// check there, and a window that does not ask for the check draws every row plainly. Over a
// fixed set of 1,024 seeds, drafts drawn as the block draws them and checked by the sampler
// against the block's first row of candidates give the target's own distribution of that row.
void Inkling2Drafter::sampled_drafts_are_checked_as_they_were_drawn(const model::DraftRequest& after) {
  Session& s = session(0);
  Drafter& d = s.drafter();
  ASSERT_TRUE(d.active());
  const kernels::SamplerParams sp = hot_sampler();
  const int32_t token = after.last_token;
  ASSERT_GE(token, 0);
  const int64_t p = after.position;
  // The session drafts by sampling with the window's settings.
  std::vector<int32_t> window(8, -1);
  window[0] = token;
  {
    model::DraftRequest dr;
    dr.last_token = token;
    dr.position = p;
    dr.most = 7;
    ASSERT_TRUE(s.draft(dr).ok());
    ASSERT_TRUE(d.state().sampled);
    int32_t n = -1;
    ASSERT_TRUE(s.draft_end(window.data() + 1, nullptr, 7, &n).ok());
    ASSERT_EQ(n, 7);
  }
  const std::vector<int32_t> cand_ids = drafter_read<int32_t>(d.state().cand_ids, 7 * kDsCandidates);
  const std::vector<float> cand_probs = drafter_read<float>(d.state().cand_probs, 7 * kDsCandidates);
  // Each draft lies among its own row's candidates, drawn as the counter hash says; every row's
  // probabilities sum to 1 (float entries of double probabilities: 64 roundings of 2^-24 each).
  for (int32_t j = 0; j < 7; ++j) {
    const int32_t* ids = cand_ids.data() + j * kDsCandidates;
    const float* probs = cand_probs.data() + j * kDsCandidates;
    double sum = 0.0;
    for (int32_t c = 0; c < kDsCandidates; ++c) sum += probs[c];
    EXPECT_NEAR(sum, 1.0, 64 * 6e-8) << "row " << j;
    EXPECT_EQ(drawn_among(ids, probs, p, j, sp.seed), window[1 + j]) << "draft " << j;
  }
  const int32_t V = kDrafterVocab;
  sampler_model::Drafts drafts;
  drafts.tokens.assign(window.begin() + 1, window.end());
  drafts.ids = cand_ids;
  drafts.probs = cand_probs;
  drafts.stride = kDsCandidates;
  const auto row_logits = [&](int32_t row) {
    sampler_model::Row out;
    out.logits.resize(static_cast<size_t>(V));
    EXPECT_TRUE(s.copy_logits(row, out.logits.data()).ok());
    return out;
  };
  // Windows at p over `ids`: their picks against the model with the first `checked` rows checked.
  int differs_from_plain = 0;
  const auto verify = [&](const std::vector<int32_t>& ids, bool check, int32_t checked) {
    std::vector<int32_t> picks(ids.size(), -1);
    model::DecodeRequest r;
    r.tokens = ids.data();
    r.count = static_cast<int32_t>(ids.size());
    r.position = p;
    r.picks = picks.data();
    r.sampler = &sp;
    r.check_drafts = check;
    ASSERT_TRUE(s.decode_window(r).ok());
    drafts.rows = checked;
    for (int32_t row = 0; row < r.count; ++row) {
      const sampler_model::Row logits = row_logits(row);
      const int32_t want = sampler_model::sample_row(logits, sp, row, &drafts, -1).token;
      const int32_t plain = sampler_model::sample_row(logits, sp, row, nullptr, -1).token;
      EXPECT_EQ(picks[static_cast<size_t>(row)], want) << "row " << row << " checking " << checked;
      differs_from_plain += row < checked && want != plain ? 1 : 0;
    }
  };
  verify(window, true, 7);
  // Which windows check the open block's drafts, and how many: the leading ids 1 .. that repeat
  // the block's drafts, in a sampled window over at most 64 candidates that asks for the check,
  // drawn from its row 0, over all its rows, continuing the block's token at its position.
  {
    struct Case {
      const char* name;
      std::function<void(model::DecodeRequest&, kernels::SamplerParams&, int32_t&, int32_t&)> change;
      int32_t checked;
    };
    std::vector<int32_t> ids = window;
    const std::vector<Case> cases = {
        {"the whole block", [](auto&, auto&, auto&, auto&) {}, 7},
        {"64 candidates", [](auto&, auto& q, auto&, auto&) { q.top_k = 64; }, 7},
        {"65 candidates", [](auto&, auto& q, auto&, auto&) { q.top_k = 65; }, 0},
        {"the whole vocabulary", [](auto&, auto& q, auto&, auto&) { q.top_k = 0; }, 0},
        {"greedy", [](auto&, auto& q, auto&, auto&) { q.greedy = true; }, 0},
        {"temperature 0", [](auto&, auto& q, auto&, auto&) { q.temperature = 0.0f; }, 0},
        {"not in windows", [](auto&, auto& q, auto&, auto&) { q.in_window = 0; }, 0},
        {"no check asked", [](auto& r, auto&, auto&, auto&) { r.check_drafts = false; }, 0},
        {"a later group", [](auto&, auto&, auto& first, auto&) { first = 1; }, 0},
        {"one row", [](auto&, auto&, auto&, auto& rows) { rows = 1; }, 0},
        {"part of the rows", [](auto&, auto&, auto&, auto& rows) { rows = 4; }, 0},
        {"four rows", [](auto& r, auto&, auto&, auto& rows) { r.count = rows = 4; }, 3},
        {"another position", [](auto& r, auto&, auto&, auto&) { r.position += 1; }, 0},
        {"another token", [&](auto& r, auto&, auto&, auto&) { ids[0] = (ids[0] + 1) % V; r.tokens = ids.data(); }, 0},
        {"draft 0 left", [&](auto& r, auto&, auto&, auto&) { ids[1] = (ids[1] + 1) % V; r.tokens = ids.data(); }, 0},
        {"draft 4 left", [&](auto& r, auto&, auto&, auto&) { ids[5] = (ids[5] + 1) % V; r.tokens = ids.data(); }, 4},
    };
    for (const Case& c : cases) {
      ids = window;
      model::DecodeRequest r;
      r.tokens = window.data();
      r.count = 8;
      r.position = p;
      r.check_drafts = true;
      kernels::SamplerParams q = sp;
      int32_t first = 0, rows = 8;
      c.change(r, q, first, rows);
      const int32_t got = s.accept_drafts(r, first, rows, q);
      EXPECT_EQ(got, c.checked) << c.name;
      EXPECT_EQ(q.draft_rows, c.checked) << c.name;
      if (c.checked > 0) {
        EXPECT_EQ(q.draft_stride, kDsCandidates) << c.name;
        EXPECT_EQ(q.draft_ids, d.state().cand_ids) << c.name;
        EXPECT_EQ(q.draft_probs, d.state().cand_probs) << c.name;
        EXPECT_EQ(q.draft_tokens, d.state().drafted) << c.name;
      } else {
        EXPECT_EQ(q.draft_ids, nullptr) << c.name;
      }
    }
  }
  // The check tells a draft's row apart from a plain draw somewhere, or the picks above show nothing.
  EXPECT_GT(differs_from_plain, 0);
  std::vector<int32_t> left = window;
  left[3] = (left[3] + 1) % V;  // the window keeps drafts 0 and 1 of the block
  verify(left, true, 2);
  verify(window, false, 0);
  // Row 0's logits do not depend on the drafts: the target's own final list and probabilities.
  const sampler_model::Row row0 = row_logits(0);
  const std::vector<int32_t> list = sampler_model::sample_row(row0, sp, 0, nullptr, -1).cands;
  std::vector<double> target(static_cast<size_t>(V), 0.0), drafter(static_cast<size_t>(V), 0.0);
  for (int32_t id : list) target[static_cast<size_t>(id)] = sampler_model::sample_row(row0, sp, 0, nullptr, id).prob;
  // The session's blocks keep the few candidates near the drafter's best; a block drawn over a
  // wide margin gives a first row of many, which the target's list overlaps in part.
  DsDrawMeta wide;
  wide.top_k = 64;
  wide.temperature = 40.0f;
  wide.margin = 1000.0f;
  wide.seed = 5;
  {
    int32_t n = -1, drawn[8] = {};
    ASSERT_TRUE(d.draft_block(token, p, 7, s.stream(), &wide).ok());
    ASSERT_TRUE(d.draft_end(drawn, nullptr, 7, &n, {}, s.stream()).ok());
    ASSERT_EQ(n, 7);
  }
  const std::vector<int32_t> wide_ids = drafter_read<int32_t>(d.state().cand_ids, kDsCandidates);
  const std::vector<float> wide_probs = drafter_read<float>(d.state().cand_probs, kDsCandidates);
  int32_t candidates = 0;
  for (int32_t c = 0; c < kDsCandidates && wide_ids[c] >= 0; ++c, ++candidates)
    drafter[static_cast<size_t>(wide_ids[c])] = wide_probs[c];
  ASSERT_GE(candidates, 8);
  double overlap = 0.0;  // the chance that a draft is accepted
  for (int32_t t = 0; t < V; ++t) overlap += std::min(target[static_cast<size_t>(t)], drafter[static_cast<size_t>(t)]);
  // N rows of row 0's logits and candidates; row i's draft drawn as the block draws with seed
  // 1000 + i, and the sampler's counter gives each row its own draw.
  constexpr int32_t N = 1024;
  std::vector<float> logits(static_cast<size_t>(N) * V);
  std::vector<int32_t> tokens(N), ids(static_cast<size_t>(N) * kDsCandidates);
  std::vector<float> probs(static_cast<size_t>(N) * kDsCandidates);
  for (int32_t i = 0; i < N; ++i) {
    std::copy(row0.logits.begin(), row0.logits.end(), logits.begin() + static_cast<size_t>(i) * V);
    std::copy(wide_ids.begin(), wide_ids.end(), ids.begin() + static_cast<size_t>(i) * kDsCandidates);
    std::copy(wide_probs.begin(), wide_probs.end(), probs.begin() + static_cast<size_t>(i) * kDsCandidates);
    tokens[static_cast<size_t>(i)] = drawn_among(wide_ids.data(), wide_probs.data(), p, 0, 1000 + static_cast<uint64_t>(i));
  }
  testing_support::DeviceVector<float> dev_logits(logits), dev_probs(probs);
  testing_support::DeviceVector<int32_t> dev_tokens(tokens), dev_ids(ids), dev_out(static_cast<size_t>(N), -1);
  // Launches of 256 rows (the sampler's list kernels; a longer launch takes the one-block kernel,
  // which the host flavour runs far slower); each launch's counter starts at its first row.
  for (int32_t first = 0; first < N; first += 256) {
    kernels::SamplerParams part = sp;
    part.counter = static_cast<uint64_t>(first);
    part.draft_tokens = dev_tokens.p + first;
    part.draft_ids = dev_ids.p + static_cast<size_t>(first) * kDsCandidates;
    part.draft_probs = dev_probs.p + static_cast<size_t>(first) * kDsCandidates;
    part.draft_stride = kDsCandidates;
    part.draft_rows = 256;
    kernels::sample_tokens(dev_logits.p + static_cast<size_t>(first) * V, 256, V, nullptr, 0, &part, dev_out.p + first,
                           nullptr);
  }
  const std::vector<int32_t> out = dev_out.get();
  std::vector<int32_t> counts(static_cast<size_t>(V), 0);
  for (int32_t t : out) {
    ASSERT_GE(t, 0);
    ASSERT_LT(t, V);
    ++counts[static_cast<size_t>(t)];
  }
  // Each id's share of the N picks lies within 5 standard deviations of its target probability
  // (a binomial share; half a count more for the shares' discreteness, so that an id outside the
  // target's list is never picked). The seeds are fixed, so the shares are the same at every run;
  // at 5 deviations a sound check misses only by rare chance (about 10^-6 an id for the common
  // ids, more for the rarest, whose counts have fatter tails). A draft is accepted with the chance sum_t min(target_t, drafter_t) (the residual
  // draw never gives a rejected draft back), so the accepted count lies within 5 deviations of N
  // times it.
  const auto bound = [&](double q) { return 5.0 * std::sqrt(q * (1.0 - q) / N) + 0.5 / N; };
  int32_t accepted = 0;
  for (int32_t i = 0; i < N; ++i) accepted += out[static_cast<size_t>(i)] == tokens[static_cast<size_t>(i)] ? 1 : 0;
  bool drafter_differs = false;
  for (int32_t t = 0; t < V; ++t) {
    const double share = static_cast<double>(counts[static_cast<size_t>(t)]) / N, want = target[static_cast<size_t>(t)];
    EXPECT_LE(std::fabs(share - want), bound(want)) << "id " << t << " share " << share << " target " << want;
    drafter_differs = drafter_differs || std::fabs(drafter[static_cast<size_t>(t)] - want) > 2 * bound(want);
  }
  // The check's power: taking every draft would give the drafter's distribution, which the bound
  // tells from the target's. (A plain draw that ignores the drafts also has the target's
  // distribution: the windows' picks above tell that one apart.)
  EXPECT_TRUE(drafter_differs);
  EXPECT_LE(std::fabs(accepted - N * overlap), 5.0 * std::sqrt(N * overlap * (1.0 - overlap)) + 0.5);
  // A greedy block leaves nothing to check as drawn.
  {
    int32_t n = -1, greedy[8] = {};
    ASSERT_TRUE(d.draft_block(token, p, 7, s.stream()).ok());
    ASSERT_TRUE(d.draft_end(greedy, nullptr, 7, &n, {}, s.stream()).ok());
    ASSERT_EQ(n, 7);
    EXPECT_EQ(d.proposal().rows, 0);
    std::vector<int32_t> ids = {token};
    ids.insert(ids.end(), greedy, greedy + 7);
    model::DecodeRequest r;
    r.tokens = ids.data();
    r.count = 8;
    r.position = p;
    r.check_drafts = true;
    kernels::SamplerParams q = sp;
    EXPECT_EQ(s.accept_drafts(r, 0, 8, q), 0);
    EXPECT_EQ(q.draft_rows, 0);
  }
}

// A block's stages and its tails through their captured graphs draft what plain launches draft,
// bit for bit: the first block captures stages 0 .. 2 and the head stage of its rows, the next
// replays them. A 3-row block finished for 7 rows drafts rows 3 .. 6 through the graph of start
// row 3, captured at the first such tail (a tail for fewer than 7 rows runs by plain launches and
// captures nothing) and replayed at the next. Graphs captured in greedy blocks, replayed in a
// sampled one, draw the sampled block's drafts with its candidate lists.
void Inkling2Drafter::graphs_replay_the_blocks_rows(int32_t token, PromptBlocks& blocks) {
  Session& s = session();
  Drafter& d = s.drafter();
  ASSERT_TRUE(d.active());
  const int64_t p = static_cast<int64_t>(kDrafterPrompt.size());
  struct Block {
    std::vector<int32_t> ids;
    std::vector<float> probs, cand_probs;
    std::vector<int32_t> cand_ids;
  };
  // Each block starts from drafts and candidate lists that no head writes (the host rows hand the
  // drafts back, so a tail that ran nothing would leave them).
  const auto block = [&](int32_t wanted, int32_t finished, const DsDrawMeta* draw, Block& out) {
    std::fill(d.state().host_drafted, d.state().host_drafted + 8, -7);
    std::fill(d.state().host_probs, d.state().host_probs + 8, -7.0f);
    ASSERT_EQ(cudaMemset(d.state().cand_ids, 0xff, 7 * kDsCandidates * 4), cudaSuccess);
    ASSERT_EQ(cudaMemset(d.state().cand_probs, 0xff, 7 * kDsCandidates * 4), cudaSuccess);
    ASSERT_TRUE(d.draft_block(token, p, wanted, s.stream(), draw).ok());
    out.ids.assign(8, -1);
    out.probs.assign(8, -1.0f);
    int32_t n = -1;
    ASSERT_TRUE(d.draft_end(out.ids.data(), out.probs.data(), finished, &n,
                            [](const float*, int32_t, int32_t) { return true; }, s.stream())
                    .ok());
    ASSERT_EQ(n, finished);
    out.ids.resize(static_cast<size_t>(n));
    out.probs.resize(static_cast<size_t>(n));
    out.cand_ids = drafter_read<int32_t>(d.state().cand_ids, 7 * kDsCandidates);
    out.cand_probs = drafter_read<float>(d.state().cand_probs, 7 * kDsCandidates);
  };
  const DsDrawMeta draw = hot_draw(kPromptDrawSeed);
  Block plain, plain_sampled;
  d.set_graphs(false);
  block(7, 7, nullptr, plain);
  block(7, 7, &draw, plain_sampled);
  blocks.greedy_ids = plain.ids;
  blocks.sampled_ids = plain_sampled.ids;
  for (const auto& g : d.state().stage_graphs) EXPECT_FALSE(g.graph.recorded());
  d.set_graphs(true);
  Block seven, again, five, captured, replayed;
  block(7, 7, nullptr, seven);
  for (int i : {0, 1, 2, 4}) EXPECT_TRUE(d.state().stage_graphs[i].graph.recorded()) << i;
  EXPECT_FALSE(d.state().stage_graphs[3].graph.recorded()) << "a 7-row block captured the 3-row head";
  block(7, 7, nullptr, again);
  for (const Block* b : {&seven, &again}) {
    EXPECT_EQ(b->ids, plain.ids);
    EXPECT_EQ(b->probs, plain.probs);
  }
  EXPECT_FALSE(d.state().tail_graphs[3].recorded());
  block(2, 5, nullptr, five);
  EXPECT_FALSE(d.state().tail_graphs[3].recorded()) << "a tail of 5 rows captured the graph of 7";
  EXPECT_EQ(five.ids, std::vector<int32_t>(plain.ids.begin(), plain.ids.begin() + 5));
  EXPECT_TRUE(d.state().stage_graphs[3].graph.recorded());
  block(2, 7, nullptr, captured);
  EXPECT_TRUE(d.state().tail_graphs[3].recorded());
  block(2, 7, nullptr, replayed);
  EXPECT_FALSE(d.state().graphs_off);
  for (const Block* b : {&captured, &replayed}) {
    EXPECT_EQ(b->ids, plain.ids);
    EXPECT_EQ(b->probs, plain.probs);
  }
  Block sampled_seven, sampled_tail;
  block(7, 7, &draw, sampled_seven);
  block(2, 7, &draw, sampled_tail);
  EXPECT_FALSE(d.state().graphs_off);
  EXPECT_NE(plain_sampled.ids, plain.ids) << "the draw drew the greedy block";
  for (const Block* b : {&sampled_seven, &sampled_tail}) {
    EXPECT_EQ(b->ids, plain_sampled.ids);
    EXPECT_EQ(b->probs, plain_sampled.probs);
    EXPECT_EQ(b->cand_ids, plain_sampled.cand_ids);
    EXPECT_EQ(b->cand_probs, plain_sampled.cand_probs);
  }
  EXPECT_EQ(d.state().sampled_rows, 7);

  // A graph that fails to launch (the stand-in refuses it) leaves the rest of the block to plain
  // launches: the block drafts the plain block's rows with the warning, and the drafter runs
  // without graphs from then on. (The reference's part reads this block's rows and caches.)
  hostcuda::inject_fault(hostcuda::FaultSite::graph_launch, 1);
  testing::internal::CaptureStderr();
  Block failed;
  block(7, 7, nullptr, failed);
  const std::string log = testing::internal::GetCapturedStderr();
  hostcuda::clear_faults();
  EXPECT_NE(log.find("drafter: a graph of its block failed"), std::string::npos) << log;
  EXPECT_TRUE(d.state().graphs_off);
  EXPECT_EQ(failed.ids, plain.ids);
  EXPECT_EQ(failed.probs, plain.probs);
  d.set_graphs(true);
}

// A batched pass drafts for each session what its own greedy block drafts there, ids and
// probabilities bit for bit, and a session with sampling settings still drafts greedily in a
// batch. The three sessions after the batched drafts' batch window, the first with sampling
// settings (its own block draws: checked there), held to their blocks alone there (`alone`): a
// batch through the sessions whose asks are all below 7 (a pass whose blocks were cut to the
// largest ask + 1 rows would draft other tokens: a block's rows attend to each other without a
// causal mask), then a batch of two passes.
void Inkling2Drafter::batched_pass_drafts_what_each_block_drafts_alone(const AloneBlocks& alone) {
  Session* s[3] = {&session(0), &session(1), &session(2)};
  model::ModelSession* all[3] = {s[0], s[1], s[2]};
  // A batch's block has no tail: the continue test, which would ask for every row, is never asked.
  const auto taken = [](Session& x, Drafted& b) {
    b.ids.assign(15, -1);
    b.probs.assign(15, -1.0f);
    int32_t n = -1;
    bool asked = false;
    const model::DraftNext more = [&](const float*, int32_t, int32_t) { return asked = true; };
    const bool batched = x.drafter().state().batch != nullptr;
    EXPECT_TRUE(x.draft_end(b.ids.data(), b.probs.data(), 15, &n, batched ? more : model::DraftNext{}).ok());
    EXPECT_FALSE(asked);
    b.ids.resize(static_cast<size_t>(std::max(n, 0)));
    b.probs.resize(b.ids.size());
  };
  // Each member's handed-back drafts against the first rows of its own greedy block; none is a
  // sampled block for the verifying window to check, before or after it is handed back.
  const auto same_as_alone = [&](const int32_t* asks) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const Drafter& d = s[i]->drafter();
      EXPECT_NE(d.state().batch, nullptr);
      EXPECT_EQ(d.pending_rows(), asks[i]);
      EXPECT_FALSE(d.state().sampled);
      EXPECT_EQ(d.proposal().rows, 0);
      Drafted batched;
      taken(*s[i], batched);
      EXPECT_EQ(batched.ids, alone.block[i].first(static_cast<size_t>(asks[i])).ids);
      EXPECT_EQ(batched.probs, alone.block[i].first(static_cast<size_t>(asks[i])).probs);
      EXPECT_FALSE(d.state().sampled);
      EXPECT_EQ(d.proposal().rows, 0);
    }
  };

  model::DraftRequest req[3];
  Drafter* drafters[3] = {};
  int32_t tokens[3] = {};
  int64_t positions[3] = {};
  for (int i = 0; i < 3; ++i) {
    req[i] = alone.req[i];
    tokens[i] = req[i].last_token;
    positions[i] = req[i].position;
    drafters[i] = &s[i]->drafter();
    ASSERT_EQ(alone.block[i].ids.size(), 7u) << i;
  }
  {
    SCOPED_TRACE("through the sessions");
    const int32_t asks[3] = {5, 2, 4};
    const model::DraftRequest* batch[3] = {&req[0], &req[1], &req[2]};
    for (int i = 0; i < 3; ++i) req[i].most = asks[i];
    ASSERT_TRUE(s[0]->draft_batch(all, batch, 3).ok());
    same_as_alone(asks);
  }

  // Asking 3, 7 and 2 rows of a batch of the drafters that takes 2 sessions a pass: 21 rows over
  // its budget of 14 (7 x 2), so passes of the first two (7 rows each) and the third (2 rows).
  InklingModel& m = *dynamic_cast<InklingModel*>(loaded_->model.get());
  BatchedDrafter drafter;
  std::string error;
  ASSERT_TRUE(drafter.create(m.drafter_weights.get(), 3, m.context_limit, error, 2)) << error;
  ASSERT_EQ(drafter.row_budget(), 14);
  const int32_t asks[3] = {3, 7, 2};
  ASSERT_EQ(plan_batch(batch_limits(3, 2), 3, {3, 7, 2}).passes.size(), 2u);
  // With early-starting dependent launches (each kernel may start before the one it follows ends
  // and must wait for it before reading), the first session's 2-row block finished by its tail
  // for 7 rows, and the batch of two passes: the bits of the serial runs, dependent launches made,
  // the thread's launch state put back. (Graphs off: the stand-in replays a graph's launches one
  // after another.)
  struct Serial {
    ~Serial() { hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial); }
  } serial_again;
  hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::early_start);
  const auto dependent = [](const std::function<void()>& run) {
    const int32_t before = kernels::pdl_state().launches;
    run();
    EXPECT_GT(kernels::pdl_state().launches, before);
    EXPECT_FALSE(kernels::pdl_state().allowed);
  };
  {
    SCOPED_TRACE("a block and its tail starting early");
    drafters[0]->set_graphs(false);
    Drafted tail;
    dependent([&] {
      ASSERT_TRUE(drafters[0]->draft_block(tokens[0], positions[0], 2, s[0]->stream()).ok());
      tail.ids.assign(7, -1);
      tail.probs.assign(7, -1.0f);
      int32_t n = -1;
      const model::DraftNext more = [](const float*, int32_t, int32_t) { return true; };
      ASSERT_TRUE(drafters[0]->draft_end(tail.ids.data(), tail.probs.data(), 7, &n, more, s[0]->stream()).ok());
      EXPECT_EQ(n, 7);
    });
    drafters[0]->set_graphs(true);
    EXPECT_EQ(tail.ids, alone.block[0].ids);
    EXPECT_EQ(tail.probs, alone.block[0].probs);
  }
  {
    SCOPED_TRACE("two passes, starting early");
    dependent([&] { ASSERT_TRUE(drafter.draft(drafters, tokens, positions, asks, 3, s[0]->stream()).ok()); });
    same_as_alone(asks);
  }
}

}  // namespace
}  // namespace trevik::models::inkling2
