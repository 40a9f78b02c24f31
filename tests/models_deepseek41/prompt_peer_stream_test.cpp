// A streamed prompt chunk on two cards in peer mode: the experts the tier keeps on the second card
// are planned for the peer before the chunk's first layer, each layer's share is prepared while
// the layer before runs, and their rows come back into the main card's sums. Held to the one
// card's read of the same chunk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "models/deepseek41/prefill.h"
#include "tests/models_deepseek41/loaded_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::deepseek41 {
namespace prompt_peer_stream {
namespace {

constexpr int32_t kRows = 2;    // the prompt: one chunk through the MMQ launches
constexpr int64_t kLater = 40;  // the rows the read reaches

// The model's settings for a chunk of kRows rows through the MMQ launches; with `streamed` the
// stream bound lowered to that chunk's routed rows, so that every expert of its layers streams.
void chunk_settings(DsModel& m, bool streamed) {
  m.prompt_chunk_rows = kRows;
  m.prompt_mmq_rows = kRows;
  m.prompt_stream_rows = streamed ? static_cast<int64_t>(kRows) * m.pack.experts_used : 0;
}

struct Read {
  std::string error;
  std::vector<float> rows;  // the chunk's input rows of the last layer: every earlier layer's output
  int64_t peer_experts = 0, prepared_runs = 0;
};

// The prompt read at 0 in one chunk through a fresh prompt path of the session's first card.
// The last layer's FFN rows reach no cache, so what the read leaves behind follows from the
// rows entering that layer.
Read read_prompt(test::Ds41LoadedPack& m, const std::vector<int32_t>& prompt, bool streamed) {
  Read out;
  chunk_settings(*m.model, streamed);
  Session& s = m.session();
  std::unique_ptr<Prefill> p = make_prefill(*m.model, &s.ops(), s.stream(), kRows, out.error);
  if (p == nullptr) return out;
  const int32_t last = m.model->pack.layers - 1;
  p->on_layer = [&](int32_t layer, const float* x, int32_t rows, cudaStream_t stream, std::string& why) {
    if (layer != last) return true;
    out.rows.assign(static_cast<size_t>(rows) * 4 * 5120, 0.0f);
    if (cudaStreamSynchronize(stream) == cudaSuccess &&
        cudaMemcpy(out.rows.data(), x, out.rows.size() * sizeof(float), cudaMemcpyDeviceToHost) ==
            cudaSuccess)
      return true;
    why = "the last layer's rows could not be read";
    return false;
  };
  std::vector<int32_t> history;
  ::testing::internal::CaptureStderr();
  const bool ok = p->read_tokens(prompt.data(), kRows, 0, kLater - kRows, history, out.error, nullptr, 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  if (!ok) out.error += "\n" + log;
  out.peer_experts = p->peer_share_experts;
  out.prepared_runs = p->peer_prepared_runs;
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return !a.empty() && a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The largest difference of b from a over a's largest magnitude (for the failure text).
double apart_of_scale(const std::vector<float>& a, const std::vector<float>& b) {
  double scale = 0, apart = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    scale = std::max(scale, static_cast<double>(std::fabs(a[i])));
    apart = std::max(apart, static_cast<double>(std::fabs(a[i] - b[i])));
  }
  return scale > 0 ? apart / scale : 1.0;
}

// Four experts of each layer in VRAM and none in RAM: on one card the rest stream from the pack
// through the read ring; on two cards in peer mode the tier homes them on the second card, so
// the chunk's plan gives them to the tier's share (CUDA1) and the card streams only its own.
// The second card runs the same MMQ products, SwiGLU and quantization on the same q8_1 rows, and
// nothing runs on the CPU (the tier is frozen), so the rows the chunk's layers give are the one
// card's streamed read bit for bit: the tolerance is none. The launch path puts an expert's rows
// in launches of other shapes on each card, and the products split a launch's sums over its
// tiles by that shape, so they may round a sum apart (the one card's own launch and streamed
// reads: 1.9e-7 of the rows' scale on this pack): the two cards' launch path is held to the one
// card's within 1e-6 of the rows' scale (1.7e-7 seen), far below what a moved q8_1 code (some
// 1e-3) or another block's scale (1e-1) gives. The pack is conditioned (block scales that vary
// within a tensor, activations at the clamp), so that a second card's row computed with other
// rounding steps or another block's scale does not pass. Every layer's peer run finds its weights prepared (the first layer's
// before the chunk, each later one's while the layer before ran).
// Before that, on the same load: a streamed read that fails at layer 1, after layer 0 prepared
// the share for it, leaves nothing prepared behind; the launch path's read that follows lists
// its own experts on the same share and gives the same rows.
TEST(Ds41PromptPeerStream, TheSecondCardsRowsOfAStreamedChunkGiveTheOneCardRead) {
  test::TempTree tree;
  const std::string path = tree.path("weights.trevik");
  std::vector<int32_t> prompt;
  for (int32_t i = 0; i < kRows; ++i) prompt.push_back((41 + 53 * i) % 512);

  Read one, one_launched;
  {
    test::Ds41LoadedPack m;
    std::string error;
    m.shape.conditioned = true;
    ASSERT_TRUE(test::link_kept_ds41_pack(m.shape, path, error)) << error;
    m.pack = path;
    m.tier_vram = 4;
    m.tier_ram = 0;
    ASSERT_TRUE(m.open("fp16", error)) << error;
    one = read_prompt(m, prompt, true);
    ASSERT_EQ(one.error, "");
    EXPECT_EQ(one.peer_experts, 0);
    one_launched = read_prompt(m, prompt, false);
    ASSERT_EQ(one_launched.error, "");
    EXPECT_EQ(one_launched.peer_experts, 0);
  }

  test::Ds41LoadedPack m("5090:sm2:8g,5090:sm2:8g");
  m.pack = path;
  m.tier_vram = 4;
  m.tier_ram = 0;
  m.peer = true;
  std::string error;
  ASSERT_TRUE(m.open("fp16", error)) << error;
  const core::ExpertTier* tier = m.model->card_tiers[0].tier.get();
  ASSERT_NE(tier, nullptr);
  ASSERT_GT(tier->home_second, 0);
  const prefill::PeerShare* share = tier->layer_peer_share(0);
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(share->peer_device(), 1);
  const int32_t layers = m.model->pack.layers;
  for (int32_t l = 1; l < layers; ++l)
    ASSERT_EQ(tier->layer_peer_share(l), share) << "one share for every layer";

  {
    SCOPED_TRACE("a streamed read that fails at layer 1");
    chunk_settings(*m.model, true);
    Session& s = m.session();
    std::unique_ptr<Prefill> p = make_prefill(*m.model, &s.ops(), s.stream(), kRows, error);
    ASSERT_NE(p, nullptr) << error;
    p->on_layer = [](int32_t layer, const float*, int32_t, cudaStream_t, std::string& why) {
      if (layer < 1) return true;
      why = "stopped at layer 1";
      return false;
    };
    std::vector<int32_t> history;
    EXPECT_FALSE(p->read_tokens(prompt.data(), kRows, 0, kLater - kRows, history, error, nullptr, 0));
    EXPECT_EQ(error, "stopped at layer 1");
    EXPECT_EQ(p->peer_prepared_runs, 1);  // layer 0's; layer 1's was prepared and not run
  }
  {
    SCOPED_TRACE("the launch path after it");
    const Read launched = read_prompt(m, prompt, false);
    ASSERT_EQ(launched.error, "");
    ASSERT_EQ(launched.rows.size(), one_launched.rows.size());
    EXPECT_LT(apart_of_scale(one_launched.rows, launched.rows), 1e-6);
    EXPECT_GT(launched.peer_experts, 0);
    EXPECT_EQ(launched.prepared_runs, 0);
  }
  {
    SCOPED_TRACE("streamed");
    const int64_t runs_before = share->runs();
    const Read streamed = read_prompt(m, prompt, true);
    ASSERT_EQ(streamed.error, "");
    EXPECT_TRUE(same_bits(streamed.rows, one.rows)) << apart_of_scale(one.rows, streamed.rows);
    EXPECT_EQ(share->runs() - runs_before, layers);
    EXPECT_EQ(streamed.prepared_runs, layers);
  }
}

}  // namespace
}  // namespace prompt_peer_stream
}  // namespace trevik::models::deepseek41
