// The prompt path on the 3-layer pack cut over two cards at layer 2: each chunk's rows cross the
// cut over the card link, within one device, or through the host, and each card may hand part of
// its routed experts to the other through the split prompt's shares. Every way is held to the
// read of one card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "models/deepseek41/prefill.h"
#include "pack/weight_loader.h"
#include "tests/models_deepseek41/loaded_pack.h"
#include "tests/support/deepseek41/pack/ds41_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::deepseek41 {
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
// decode window of `next`.
Read read_prompt(test::Ds41LoadedPack& m, const std::vector<int32_t>& prompt, int32_t next) {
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
  ::testing::internal::CaptureStderr();
  const model::Result r = s.prefill_chunk(p);
  out.log = ::testing::internal::GetCapturedStderr();
  if (r.code != 0) {
    out.error = r.message;
    return out;
  }
  if (static_cast<int32_t>(s.history().size()) != kPrompt) {
    out.error = "the history is not the prompt";
    return out;
  }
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

// A 14-token prompt read in two chunks of 7 rows on one card, then on the model cut at layer 2:
// over the link of two cards with peer access, through the host between two without it, and
// with both parts on one device. Each hand-off copies the chunk's rows and its last FFN
// coefficients; everything else runs the same kernels on the same placements (the tier is
// frozen), so the next window's logits are the one card's bit for bit.
// Then, on the two cards with peer access, the split prompt's shares (their row bound lowered to
// the prompt): both cards make one, the status line says so, the shares compute some of the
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
    ASSERT_TRUE(test::write_ds41_pack(m.shape, path, error)) << error;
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
    EXPECT_GT(with_shares->split_share_experts, 0);
    // Tolerance: the other card runs the same MMQ products on the same q8_1 rows; only its
    // SwiGLU rows are quantized apart from the products (the card fuses the two), which may move
    // a code of a moved expert's activations and its sum by ~2e-3 of its scale (Ds41PromptExperts);
    // 0.02 of the logits' scale holds that after three layers. Seen here: 0 (the stand-in's
    // quantization gives the fused bits); a peer row sent to the wrong output row gives 0.43.
    const double apart = apart_of_scale(one.logits, shared.logits);
    EXPECT_LT(apart, 0.02);
    RecordProperty("shared_logits_apart_of_scale", std::to_string(apart));
    // The id where the one card's top two stand further apart than the difference.
    std::vector<float> sorted = one.logits;
    std::sort(sorted.begin(), sorted.end(), std::greater<float>());
    double scale = 0;
    for (const float v : one.logits) scale = std::max(scale, static_cast<double>(std::fabs(v)));
    if (sorted[0] - sorted[1] > 2 * apart * scale) {
      EXPECT_EQ(shared.id, one.id);
    }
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

}  // namespace
}  // namespace trevik::models::deepseek41
