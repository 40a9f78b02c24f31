// The prompt reader's share of the experts on the second card in a served start (two emulated
// cards, the full-weight MoE pack: experts 0-1 of every layer in the main cache, 2-3 only on the
// peer card): the start gives the reader a share on CUDA1 and records its tokens per chunk; a
// served read in two chunks runs the peer's experts there and reads as the same read on CUDA0
// alone; a peer whose buffers do not fit is warned about and the prompt path stays on CUDA0.
// What the share takes on the peer card is what the start's sizing keeps free for it.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/emulated_cards.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/peer_experts.h"
#include "hostcuda/testing.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/start/load_stages.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/two_card_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_peer_share_cases {
namespace {

namespace q = models::qwen4exp;

class ServePeerShare : public TwoCardStageTest {};

size_t free_on(int device) {
  int was = 0;
  cudaGetDevice(&was);
  size_t free = 0, total = 0;
  cudaSetDevice(device);
  cudaMemGetInfo(&free, &total);
  cudaSetDevice(was);
  return free;
}

// What a read of all but the prompt's last token and a window of that one left: the window's
// pick and logits, the peer share's runs during the read.
struct Read {
  int32_t pick = -1;
  std::vector<float> logits;
  int64_t share_runs = -1;
};

int64_t share_runs(q::serve::QfnEngine& e) {
  if (e.reader.prefill == nullptr) return 0;
  const auto& slot = e.reader.prefill->state().peer_share;
  return slot ? slot->share.runs() : 0;
}

bool read_prompt(q::serve::QfnSession& s, const std::vector<int32_t>& prompt, Read& out) {
  q::serve::QfnEngine& e = *s.engine;
  const int64_t runs = share_runs(e);
  const int32_t n = static_cast<int32_t>(prompt.size()) - 1;
  model::PrefillRequest read;
  read.ids = prompt.data();
  read.count = n;
  read.start = 0;
  read.remaining = n + 1;
  read.last_row = n;
  read.more = true;
  model::Result ran = s.prefill_chunk(read);
  // The share the read ran on (the next set-up may drop it).
  out.share_runs = share_runs(e) - runs;
  model::ModelSession* self = &s;
  const int32_t one = 1;
  if (ran.ok()) {
    model::DecodeRequest w;
    w.tokens = prompt.data() + n;
    w.count = 1;
    w.position = n;
    w.picks = &out.pick;
    ran = s.decode_window(w);
  }
  if (ran.ok()) ran = s.keep_rows(&self, &one, 1);
  out.logits.assign(static_cast<size_t>(e.refs.n_vocab), 0.0f);
  if (ran.ok()) ran = s.copy_logits(0, out.logits.data());
  if (!ran.ok()) ADD_FAILURE() << ran.message;
  return ran.ok();
}

TEST_F(ServePeerShare, AServedReadRunsThePeersExpertsThereAndReadsAsOnOneCard) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = peer_generate_options(tree_.path("experts.prof"), pack);
  o.serve = true;
  o.max_context = 64;
  o.prefill_chunk = 2;
  o.prefill_given = true;
  o.short_read = 0;         // every read through the prompt reader
  o.prefill_cpu_share = 0;  // every prompt expert on a card
  // The peer tier's experts only on CUDA1: without the share the reader copies them from there.
  o.peer_exclusive = true;
  o.peer_exclusive_asked = true;
  // Four tokens read in two chunks of 2, then a window of the fifth.
  const std::vector<int32_t> prompt = {7, 22, 41, 30, 5};
  int64_t recorded = -1, recorded_after = -1;
  int32_t share_card = -1, share_main = -1;
  int refit = -1;
  bool share_left = true;
  bool exclusive = false, tier_set = false;
  Read shared, alone;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s = loaded.sessions.empty() ? nullptr
                                      : dynamic_cast<q::serve::QfnSession*>(loaded.sessions.front().get());
    if (s == nullptr || s->engine->reader.prefill == nullptr) return 1;
    q::serve::QfnEngine& e = *s->engine;
    recorded = e.peer_share_tokens;
    if (const auto& slot = e.reader.prefill->state().peer_share) {
      share_card = slot->share.peer_device();
      share_main = slot->share.main_device();
    }
    if (!read_prompt(*s, prompt, shared)) return 1;
    // The prompt path set up again while the peer card has less free than its share needs
    // (measured without the reader's share and peer stage, which the set-up lets go first): the
    // start goes on, with the prompt path on CUDA0 alone.
    e.release_reader();
    e.reader.prefill->reset();
    const size_t room = free_on(1);
    const uint64_t share = q::peer_share_bytes(e.refs.shape, o.prefill_chunk, 1);
    void* filler = nullptr;
    cudaSetDevice(1);
    const bool filled = share > 0 && cudaMalloc(&filler, room - share / 2) == cudaSuccess;
    cudaSetDevice(0);
    if (!filled) {
      ADD_FAILURE() << "the peer card could not be filled";
      return 1;
    }
    refit = e.prompt_path_setup();
    cudaSetDevice(1);
    cudaFree(filler);
    cudaSetDevice(0);
    recorded_after = e.peer_share_tokens;
    share_left = e.reader.prefill != nullptr && e.reader.prefill->state().peer_share != nullptr;
    exclusive = e.opts.peer_exclusive;
    tier_set = e.reader.prefill != nullptr && e.reader.prefill->state().peer_tier == e.refs.second_card;
    return read_prompt(*s, prompt, alone) ? 0 : 1;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  // The share lives on CUDA1 for CUDA0's reader and covers the 2-token chunks; the read's four
  // MoE layers of two chunks each ran on it where their picks reached experts 2-3.
  EXPECT_EQ(share_card, 1);
  EXPECT_EQ(share_main, 0);
  EXPECT_EQ(recorded, 2);
  EXPECT_GT(shared.share_runs, 0);
  EXPECT_LE(shared.share_runs, 8);
  EXPECT_NE(
      err.find("trevik prefill: peer GPU 1 computes its experts' rows of each prompt chunk up to 2 tokens, "
               "with compact group buffers; "),
      std::string::npos)
      << err;
  // A peer without room warns and the set-up still succeeds; the next read takes no share.
  EXPECT_EQ(refit, 0);
  EXPECT_NE(err.find("trevik serve: warning: prefill peer: the peer's buffers do not fit (raise "
                     "--peer-reserve-mib) - the "
                     "prompt path stays on the primary GPU\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(recorded_after, 0);
  EXPECT_FALSE(share_left);
  EXPECT_EQ(alone.share_runs, 0);
  // The exclusive tier's experts: the reader copies them from CUDA1 when the share does not run.
  EXPECT_TRUE(exclusive);
  EXPECT_TRUE(tier_set);
  // The peer's experts ran on CUDA1 in the first read and on CUDA0 in the second, through the
  // same q8_1 quantizer and the same MMQ products: the pick after the prompt is the same and the
  // window's logits agree bit for bit.
  EXPECT_EQ(shared.pick, alone.pick);
  ASSERT_EQ(shared.logits.size(), alone.logits.size());
  ASSERT_FALSE(shared.logits.empty());
  size_t differ = 0;
  for (size_t i = 0; i < shared.logits.size(); ++i)
    differ += std::memcmp(&shared.logits[i], &alone.logits[i], sizeof(float)) != 0 ? 1 : 0;
  EXPECT_EQ(differ, 0u) << "of " << shared.logits.size() << " logits";
}

// The bytes a share takes on the peer card: what enabling one on a reader of 1024-token chunks
// takes of CUDA1's free memory. The emulated card charges each allocation in steps of 512 bytes
// where the share's sum counts steps of 256, so the free memory may drop by up to 256 bytes more
// per allocation (10 of them); every buffer of the share is larger than that 2,560 (the row map,
// the smallest, holds 1024 int32), so a buffer left out or counted twice falls outside. The
// start's sizing keeps it free only when serving with a peer card.
TEST(ServePeerShareBytes, TheShareTakesWhatItsSizeSaysAndTheStartKeepsItForAServer) {
  trevik::pack::clear_expert_layout(4);  // every layer planar Q2_0, on the MMQ products
  q::set_prompt_ring_threshold(2048);    // a share covers at most 2047 tokens of a chunk
  trevik::testing_support::ScopedCards cards("sm120:sm4:2g,sm120:sm4:2g");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  q::ModelGeometry g;
  g.experts = 16;
  g.experts_used = 4;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  std::string error;
  q::Prefill prefill;
  q::DeviceScratch scratch;
  ASSERT_TRUE(prefill.setup_experts(
      nullptr, nullptr, q::MoeDims{g.hidden, g.expert_width, g.expert_width, g.experts_used, g.experts}, 1024,
      256, false, stream, scratch, error))
      << error;
  core::PeerExperts peer;
  peer.device = 1;
  const size_t before = free_on(1);
  ASSERT_TRUE(prefill.enable_peer_share(&peer, error)) << error;
  const size_t after = free_on(1);
  const uint64_t bytes = q::peer_share_bytes(g, 1024, 1);
  ASSERT_GT(before, after);
  EXPECT_GE(before - after, bytes);
  EXPECT_LE(before - after, bytes + 2560);
  EXPECT_EQ(1024, prefill.peer_share_tokens());
  EXPECT_EQ(0u, q::peer_share_bytes(g, 1024, -1)) << "no card";
  EXPECT_EQ(0u, q::peer_share_bytes(g, 0, 1)) << "no tokens";
  // Removing the share gives it back.
  ASSERT_TRUE(prefill.enable_peer_share(nullptr, error));
  EXPECT_EQ(before, free_on(1));
  prefill.stop();
  cudaStreamDestroy(stream);

  // The start's figure: the share for the options' chunk when serving with a peer card.
  q::Options o;
  o.prefill_chunk = 1024;
  o.serve = true;
  o.cards.mode = core::kGpuModePeer;
  o.peer_card = 1;
  EXPECT_EQ(bytes, q::generate::prompt_peer_share_bytes(o, g));
  o.prefill_chunk = 8192;
  EXPECT_EQ(q::peer_share_bytes(g, 2047, 1), q::generate::prompt_peer_share_bytes(o, g))
      << "a chunk's share covers at most 2047 tokens";
  q::Options off = o;
  off.serve = false;
  EXPECT_EQ(0u, q::generate::prompt_peer_share_bytes(off, g)) << "not serving";
  off = o;
  off.peer_card = -1;
  EXPECT_EQ(0u, q::generate::prompt_peer_share_bytes(off, g)) << "no peer card";
  off = o;
  off.cards.mode = core::kGpuModeSplit;
  EXPECT_EQ(0u, q::generate::prompt_peer_share_bytes(off, g)) << "split, not peer";
  q::ModelGeometry dense = g;
  dense.experts = 0;
  EXPECT_EQ(0u, q::generate::prompt_peer_share_bytes(o, dense)) << "no experts";
}

}  // namespace
}  // namespace serve_peer_share_cases
}  // namespace trevik::test
