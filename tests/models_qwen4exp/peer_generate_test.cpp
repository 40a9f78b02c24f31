// The qwen4exp start in gpu-mode peer on two emulated 12.0 cards, on the full-weight MoE test
// pack (4 experts a layer over 4 layers, 2 picked a token): the main cache takes the profile's
// first 8 pairs (experts 0 and 1 of every layer), the peer card the other 8, read in the start's
// one load pass. `trevik generate` computes the peer's experts on the peer card and prints the
// reference's greedy ids; `--serve` hands the peer card to the serve engine, whose prompt read
// and window after it pick the reference's id, each pick computed where its expert lives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_profile.h"
#include "core/peer_experts.h"
#include "hostcuda/testing.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/start/load_stages.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/two_card_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace peer_generate_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

class PeerGenerate : public TwoCardStageTest {};

// The peer card is card 1 (the fixture's peer-mode options).
q::Options peer_options(const TempTree& tree, const std::string& pack) {
  return peer_generate_options(tree.path("experts.prof"), pack);
}

// The tie tolerance of the full-weight pack's generate runs (1e-2: the engine's fp32 sums, FP8
// hyper-connection read and fast exponentials are not modelled; the peer card runs the same
// grouped expert kernels as the main card).
TEST_F(PeerGenerate, ExpertsOnThePeerCardGiveTheReferencesIdsAndTheServeEngineGetsThePeer) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  const qwen4exp_ref::Forward f(qwen4exp_full_moe_description(), qwen4exp_full_moe_shape());
  {
    SCOPED_TRACE("generate");
    const q::Options o = peer_options(tree_, pack);
    const std::vector<int32_t> prompt(o.tokens.begin(), o.tokens.end());
    const GenerateRun r = generate_captured(o);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_NE(r.err.find("trevik generate: peer GPU 1: 8 experts, 0.03 GiB (read in the start's pass)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("trevik generate: with the main card's 8 experts that is 16 of 16 on the GPUs\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("trevik: gpus: RTX 0 dense, KV, 8 experts (0.0 GiB); RTX 1 8 experts (0.0 GiB)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(
        r.err.find("experts live in VRAM 0.0 GiB (50%), peer GPU 0.0 GiB (50%), RAM 0.0 GiB (0%), file (SSD) "
                   "0.0 GiB (0%)"),
        std::string::npos)
        << r.err;
    ASSERT_EQ(r.ids.size(), 3u) << r.out;
    qwen4exp_ref::expect_reference_ids(f, prompt, r.ids, 64, 1e-2);
    EXPECT_GT(f.route_margin(), 1e-3);
    // No expert is left to the CPU pool: the peer card computed every pick the main card lacks.
    const size_t at = r.out.find("CPU experts ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(std::stod(r.out.substr(at + 12)), 0.0) << r.out;
  }
  SCOPED_TRACE("serve");
  q::Options o = peer_options(tree_, pack);
  o.serve = true;
  o.max_context = 4096;
  const core::PeerExperts* second = nullptr;
  size_t further = 99;
  int32_t held = 0, peer_device = -1;
  bool verify_peer = false;
  const std::vector<int32_t> prompt(o.tokens.begin(), o.tokens.end());
  int32_t pick = -1;
  int64_t vram_picks = -1, peer_picks = -1, cpu_picks = -1;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s = loaded.sessions.empty() ? nullptr
                                      : dynamic_cast<q::serve::QfnSession*>(loaded.sessions.front().get());
    if (s == nullptr) return 1;
    const q::serve::EngineRefs& refs = s->engine->refs;
    second = refs.second_card;
    further = refs.more_peers.size();
    if (second != nullptr) {
      peer_device = second->device;
      for (int32_t l = 0; l < 4; ++l)
        for (int32_t e = 0; e < 4; ++e) held += second->slot_for(l, e) >= 0 ? 1 : 0;
    }
    verify_peer = s->engine->verify.peer != nullptr;
    // The prompt's first three tokens through the prompt reader, the last one in a window of
    // one row: its pick follows the prompt.
    model::PrefillRequest read;
    read.ids = prompt.data();
    read.count = 3;
    read.start = 0;
    read.remaining = static_cast<int64_t>(prompt.size());
    read.last_row = 3;
    read.more = true;
    model::Result ran = s->prefill_chunk(read);
    int32_t last = -1;
    model::ModelSession* self = s;
    const int32_t one = 1;
    if (ran.ok()) {
      model::DecodeRequest w;
      w.tokens = prompt.data() + 3;
      w.count = 1;
      w.position = 3;
      w.picks = &last;
      ran = s->decode_window(w);
    }
    if (ran.ok()) ran = s->keep_rows(&self, &one, 1);
    if (!ran.ok()) {
      ADD_FAILURE() << ran.message;
      return 1;
    }
    pick = last;
    const q::PoolWindow& w = s->engine->pool_window;
    vram_picks = w.vram_hits;
    peer_picks = w.peer_entries;
    cpu_picks = w.cpu_entries;
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  ASSERT_NE(second, nullptr) << err;
  EXPECT_EQ(peer_device, 1);
  EXPECT_EQ(held, 8);
  EXPECT_EQ(further, 0u);
  EXPECT_TRUE(verify_peer);
  // The served pick after the prompt is the reference's (the same tolerance). A one-row window
  // whose picks are all in the main cache publishes no rows for the host: a host that took
  // them for CPU experts read another layer's rows and picked 57 here.
  qwen4exp_ref::expect_reference_ids(f, prompt, {pick}, 64, 1e-2);
  // Every pick of the read and the window was computed on a card: the main cache's experts in
  // VRAM, the others on the peer, none on the CPU pool.
  EXPECT_GT(vram_picks, 0);
  EXPECT_GT(peer_picks, 0);
  EXPECT_EQ(cpu_picks, 0);
  EXPECT_NE(err.find("trevik generate: prompt split: off (a 4096-token context is too short for it)\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace peer_generate_cases
}  // namespace trevik::test
