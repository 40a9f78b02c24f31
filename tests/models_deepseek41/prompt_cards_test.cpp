// The prompt path's MMQ launches over two cards, on the 3-layer pack. Cut at layer 2: each
// chunk's rows cross the cut over the card link, within one device, or through the host, and each
// card may hand part of its routed experts to the other through the split prompt's shares; every
// way is held to the read of one card. On one card: the experts' blobs from VRAM, the pack or a
// second card, held to each other and to the double reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "models/deepseek41/prefill.h"
#include "pack/weight_loader.h"
#include "tests/models_deepseek41/engine_stages.h"
#include "tests/models_deepseek41/loaded_pack.h"
#include "tests/support/deepseek41/forward.h"
#include "tests/support/deepseek41/pack/ds41_pack.h"
#include "tests/support/served_logprobs.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::deepseek41 {
namespace prompt_cards {
namespace {

constexpr int32_t kPrompt = 4;  // of a read of kLater rows: the prompt path
constexpr int32_t kChunk = 4;   // one chunk, through the MMQ launches
constexpr int32_t kLater = 40;  // the rows the prompt reaches: a short read, its path kept

// Opens `m` on its pack cut at layer 2 with both parts on the first card's device.
bool open_on_one_device(test::Ds41LoadedPack& m, std::string& error) {
  core::LoadPlan plan;
  model::LoadRequest r;
  r.files = {m.pack};
  r.max_context = 8192;
  r.kv = "fp16";
  r.slots = 1;
  r.diag_tier_frozen = true;
  r.diag_tier_vram = m.tier_vram;
  r.diag_tier_ram = m.tier_ram;
  r.gpus.mode = core::kGpuModeSplit;
  r.gpus.cards.resize(2);
  r.gpus.cards[1].cuda = 1;
  r.gpus.diag_same = true;
  r.gpus.diag_cut = 2;
  ::testing::internal::CaptureStderr();
  model::Result res = m.model->plan(r, plan, m.sessions);
  if (res.code == 0) {
    pack::WeightLoaderPtr loader = pack::WeightLoader::create(1);
    if (!pack::load_weights(*loader, plan, error)) res = {model::Result::kFailed, error};
  }
  if (res.code == 0) res = m.model->finish_load(r, m.sessions);
  const std::string log = ::testing::internal::GetCapturedStderr();
  error = res.message + "\n" + log;
  return res.code == 0 && m.sessions.size() == 1;
}

struct Read {
  std::string error;
  std::string log;  // what the read wrote to stderr
  std::vector<float> logits;  // of the decode window after the prompt
  int32_t id = -1;
};

// The prompt read from position 0 in chunks of kChunk rows through the MMQ launches, then one
// decode window of `next` (unless `window` is false: the caller stages it). With `dump`, the
// read dumps its rows there.
Read read_prompt(test::Ds41LoadedPack& m, const std::vector<int32_t>& prompt, int32_t next,
                 const std::string& dump = {}, bool window = true) {
  Read out;
  m.model->prompt_chunk_rows = kChunk;
  m.model->prompt_mmq_rows = kChunk;
  Session& s = m.session();
  model::PrefillRequest p;
  p.ids = prompt.data();
  p.count = kPrompt;
  p.start = 0;
  p.remaining = kLater;
  p.more = true;
  m.model->diag_dump = dump;
  ::testing::internal::CaptureStderr();
  const model::Result r = s.prefill_chunk(p);
  out.log = ::testing::internal::GetCapturedStderr();
  m.model->diag_dump.clear();
  if (r.code != 0) {
    out.error = r.message;
    return out;
  }
  if (static_cast<int32_t>(s.history().size()) != kPrompt) {
    out.error = "the history is not the prompt";
    return out;
  }
  if (!window) return out;
  out.logits.assign(static_cast<size_t>(s.rows().vocab), 0.0f);
  if (!s.run_step(&next, 1, kPrompt, true, &out.id, out.logits.data(), out.error)) return out;
  return out;
}

// The largest difference of b from a over a's largest magnitude.
double apart_of_scale(const std::vector<float>& a, const std::vector<float>& b) {
  double scale = 0, apart = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    scale = std::max(scale, static_cast<double>(std::fabs(a[i])));
    apart = std::max(apart, static_cast<double>(std::fabs(a[i] - b[i])));
  }
  return scale > 0 ? apart / scale : 1.0;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A 4-token prompt of a 40-row read (its prompt path kept) in one chunk through the MMQ
// launches, every expert in RAM (the CPU pool takes some of their rows): on one card, then on the
// model cut at layer 2, over the link of two cards with peer access, through the host between
// two without it, and with both parts on one device. Each hand-off copies the chunk's rows and
// its last FFN coefficients; everything else runs the same kernels on the same placements (the
// tier is frozen), so the next window's logits are the one card's bit for bit.
// Then, on the two cards with peer access, the split prompt's shares (their row bound lowered to
// the read): both cards make one, the status line says so, the shares compute some of the RAM
// experts the cards launched before, and the logits stay within tolerance of the one card's.
// On one device no share is made.
TEST(Ds41PromptSplit, EachHandOffAndTheSplitSharesGiveTheOneCardRead) {
  test::TempTree tree;
  const std::string path = tree.path("weights.trevik");
  std::vector<int32_t> prompt;
  for (int32_t i = 0; i < kPrompt; ++i) prompt.push_back((17 + 61 * i) % 512);
  const int32_t next = 23;

  Read one;
  {
    test::Ds41LoadedPack m;
    std::string error;
    ASSERT_TRUE(test::link_kept_ds41_pack(m.shape, path, error)) << error;
    m.pack = path;
    ASSERT_TRUE(m.open("fp16", error)) << error;
    one = read_prompt(m, prompt, next);
    ASSERT_EQ(one.error, "");
  }

  {
    SCOPED_TRACE("over the card link");
    test::Ds41LoadedPack m("5090:sm2:8g,5090:sm2:8g");
    m.pack = path;
    m.split = true;
    m.cut = 2;
    std::string error;
    ASSERT_TRUE(m.open("fp16", error)) << error;
    ASSERT_EQ(m.model->cut, 2);
    const Read linked = read_prompt(m, prompt, next);
    ASSERT_EQ(linked.error, "");
    EXPECT_TRUE(same_bits(linked.logits, one.logits)) << apart_of_scale(one.logits, linked.logits);
    EXPECT_EQ(linked.id, one.id);
    EXPECT_EQ(linked.log.find("split prompt PeerShare"), std::string::npos) << "a prompt below the share bound";
    const Prefill* path_kept = m.session().prefill();
    ASSERT_NE(path_kept, nullptr);  // a short read keeps its path
    EXPECT_FALSE(path_kept->has_split_share(0));
    EXPECT_FALSE(path_kept->has_split_share(1));
    EXPECT_EQ(path_kept->peer_share_experts, 0);

    m.model->prompt_share_rows = kPrompt;
    const Read shared = read_prompt(m, prompt, next);
    ASSERT_EQ(shared.error, "");
    EXPECT_NE(shared.log.find("split prompt PeerShare: card 0->1 active, card 1->0 active (up to " +
                              std::to_string(kChunk) + " tokens)"),
              std::string::npos)
        << shared.log;
    const Prefill* with_shares = m.session().prefill();
    ASSERT_NE(with_shares, nullptr);
    EXPECT_TRUE(with_shares->has_split_share(0));
    EXPECT_TRUE(with_shares->has_split_share(1));
    EXPECT_GT(with_shares->peer_share_experts, 0);
    // The other card runs the same MMQ products on the same q8_1 rows, and its SwiGLU rows,
    // quantized apart from the products, round as the card's fused form does step by step
    // (Ds41PromptShareSwiglu holds them to it bit for bit), so the shares give the one card's
    // bits. (A peer row sent to the wrong output row moves the logits by 0.43 of their scale.)
    EXPECT_TRUE(same_bits(shared.logits, one.logits)) << apart_of_scale(one.logits, shared.logits);
    EXPECT_EQ(shared.id, one.id);
  }

  {
    SCOPED_TRACE("through the host");
    test::Ds41LoadedPack m("5090:sm2:8g,5090:sm2:8g:nopeer");
    m.pack = path;
    m.split = true;
    m.cut = 2;
    std::string error;
    ASSERT_TRUE(m.open("fp16", error)) << error;
    const Read hosted = read_prompt(m, prompt, next);
    ASSERT_EQ(hosted.error, "");
    EXPECT_TRUE(same_bits(hosted.logits, one.logits)) << apart_of_scale(one.logits, hosted.logits);
  }

  {
    SCOPED_TRACE("on one device");
    test::Ds41LoadedPack m("5090:sm2:8g,5090:sm2:8g");
    m.pack = path;
    std::string error;
    ASSERT_TRUE(open_on_one_device(m, error)) << error;
    ASSERT_EQ(m.model->cut, 2);
    m.model->prompt_share_rows = kPrompt;
    const Read same = read_prompt(m, prompt, next);
    ASSERT_EQ(same.error, "");
    EXPECT_TRUE(same_bits(same.logits, one.logits)) << apart_of_scale(one.logits, same.logits);
    EXPECT_EQ(same.log.find("split prompt PeerShare"), std::string::npos);
    ASSERT_NE(m.session().prefill(), nullptr);
    EXPECT_FALSE(m.session().prefill()->has_split_share(0));
    EXPECT_FALSE(m.session().prefill()->has_split_share(1));
  }
}

// A read's MMQ launches take each expert's blob where the tier keeps it. With four experts of a
// layer in VRAM and none in RAM, the rest lie only in the pack (one card) or on a second card
// (two cards in peer mode), which computes their rows through the tier's share. Nothing runs on
// the CPU, and the second card runs the same products, SwiGLU and quantization on the same q8_1
// rows, so the logits after the two reads agree bit for bit; both hold to the double reference
// fed the same ids on the read staged in process (its experts on the MMQ launches' grid, the
// engine's side of its near ties taken), layer by layer and at the logits. The pack is conditioned: its block scales vary within a tensor and its
// experts' activations reach the clamp, so that a moved expert's rows computed with other
// rounding steps (a SwiGLU of another form moves q8_1 codes: 1.2e-2 of the logits' scale here)
// or with another block's scale do not pass.
TEST(Ds41PromptPlaces, VramPackAndSecondCardBlobsGiveOneRead) {
  test::TempTree tree;
  const std::string path = tree.path("weights.trevik");
  std::vector<int32_t> prompt;
  for (int32_t i = 0; i < kPrompt; ++i) prompt.push_back((29 + 37 * i) % 512);
  const int32_t next = 101;

  namespace ref = testing_support::deepseek41;
  std::vector<int32_t> tokens = prompt;
  tokens.push_back(next);
  Read packed;
  ref::ForwardRef::Stages staged;  // the read's stages, then those of the window after it
  {
    test::Ds41LoadedPack m;
    std::string error;
    m.shape.conditioned = true;
    ASSERT_TRUE(test::link_kept_ds41_pack(m.shape, path, error)) << error;
    m.pack = path;
    m.tier_vram = 4;
    m.tier_ram = 0;
    m.pool_workers = 1;  // the CPU's expert rows of the window after the read, one worker's sums
    ASSERT_TRUE(m.open("fp16", error)) << error;
    const core::ExpertTier* t = m.model->card_tiers[0].tier.get();
    ASSERT_NE(t, nullptr);
    EXPECT_GT(t->home_main, 0);
    EXPECT_GT(t->home_file, 0);
    EXPECT_EQ(t->home_ram, 0);
    const std::string dump = m.tree.path("dump");
    std::filesystem::create_directories(dump);
    packed = read_prompt(m, prompt, next, dump, false);
    ASSERT_EQ(packed.error, "");
    ASSERT_NE(m.session().prefill(), nullptr);
    EXPECT_EQ(m.session().prefill()->peer_share_experts, 0);
    // The read stage by stage: its attention and shared expert run as the windows run them on
    // the read's rows (they give the read's bits, Ds41Prompt), its routed experts' sums and every
    // layer's streams the read's own, as it dumped them.
    const int32_t layers = m.model->pack.layers;
    const ref::ForwardRef::Stages rows = dumped_layer_rows(dump, layers, 0, kPrompt);
    engine_stages(*m.model, m.session(), prompt, staged, 0,
                  [&](int32_t l, int64_t p) { return read_rows_of(rows, layers, 0, l, p); });
    ASSERT_FALSE(HasFatalFailure());
    // The window of `next` staged on the read's caches as the session's step runs it: the
    // read's logits and draw (those the second card's read is held to).
    ref::ForwardRef::Stages after;
    engine_stages(*m.model, m.session(), tokens, after, kPrompt);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(after.back().first, "argmax");
    ASSERT_EQ(after[after.size() - 2].first, "logits");
    const ref::Vec& logits = after[after.size() - 2].second;
    packed.logits.assign(logits.begin(), logits.end());
    packed.id = static_cast<int32_t>(after.back().second[0]);
    staged.insert(staged.end(), after.begin(), after.end());
  }

  Read second;
  {
    test::Ds41LoadedPack m("5090:sm2:8g,5090:sm2:8g");
    m.pack = path;
    m.tier_vram = 4;
    m.tier_ram = 0;
    m.peer = true;
    std::string error;
    ASSERT_TRUE(m.open("fp16", error)) << error;
    const core::ExpertTier* t = m.model->card_tiers[0].tier.get();
    ASSERT_NE(t, nullptr);
    EXPECT_GT(t->home_second, 0);
    second = read_prompt(m, prompt, next);
    ASSERT_EQ(second.error, "");
    ASSERT_NE(m.session().prefill(), nullptr);
    EXPECT_GT(m.session().prefill()->peer_share_experts, 0);
  }
  EXPECT_TRUE(same_bits(second.logits, packed.logits)) << apart_of_scale(packed.logits, second.logits);

  // The reference fed the same ids on the staged run, its own rows but for the engine's side of
  // the near ties it meets, the prompt's routed experts on the MMQ launches' grid: the read's
  // side of their near ties found by its layers' output rows. Then the window of `next` on the
  // engine's window staged. Every layer's experts' output row of the read against the
  // reference's: the MMQ products' block sums are exact integers times the weights' f16 and the
  // activations' float scales, so the row lies a float accumulation from the double one (~1e-7
  // of its largest; 3.2e-7 seen): 1e-6 of its largest. (The reference's experts on the q8_1 grid
  // of f16 scales that the windows read lie 6.8e-4 from the read's at layer 0.) The engine's
  // first pick's weight x1.01 in the read's routed sum (or the same in the reference) moves those
  // rows by 1.45e-2 where the bound is about 5e-6.
  ref::ForwardRef forward;
  std::string error;
  ASSERT_TRUE(forward.open(path, error)) << error;
  const ref::Vec want = feed_on_read(forward, staged, tokens, kPrompt, 1e-6);
  // The logits of `next`, three layers on: float sums ~1e-7 of their scale from the double ones,
  // 1e-6 of the largest logit; the id where the top two stand at least ten times that apart.
  // Layer 0's query latent x1.005 in the windows (each value moved less than its q8_1 step)
  // moves the read's output rows 7.2e-3 to 3.3e-2 and these logits 2.1e-2.
  const double apart = apart_of_largest(want, packed.logits), scale = ref::largest_of(want);
  EXPECT_LT(apart, 1e-6);
  RecordProperty("logits_apart_of_scale", std::to_string(apart));
  std::printf("logits apart %.3g of their scale\n", apart);
  ASSERT_GT(test::top_two_gap(want), 1e-5 * scale) << "the reference's id is not firm here";
  EXPECT_EQ(packed.id, std::max_element(want.begin(), want.end()) - want.begin());
}

}  // namespace
}  // namespace prompt_cards
}  // namespace trevik::models::deepseek41
