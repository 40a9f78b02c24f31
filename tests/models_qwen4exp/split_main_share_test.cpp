// A split read's main-card reader computes its layers' peer experts on the peer card through
// the engine's peer share (a served start on two emulated cards over the full-weight MoE pack:
// experts 0-1 of every layer in the main cache, 2-3 on the peer card and in RAM). The read of
// [0, 2) runs layers 0-1 on CUDA0 and 2-3 on the stage on CUDA1, [2, 4) is kept on CUDA0: the
// main card's reader borrows the share for the read, runs experts 2-3 of its layers on CUDA1,
// hands the share back, and the read leaves what the same read on CUDA0 alone leaves.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "hostcuda/testing.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/prompt_split.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/split_serve_read.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_main_share_cases {
namespace {

namespace q = models::qwen4exp;

class SplitMainShare : public split_serve_read::SplitServeRead {};

using split_serve_read::Left;
using split_serve_read::read_and_keep;

// The runs of the share the engine's reader holds (0 without one).
int64_t share_runs(q::serve::QfnEngine& e) {
  if (e.reader.prefill == nullptr) return 0;
  const auto& slot = e.reader.prefill->state().peer_share;
  return slot ? slot->share.runs() : 0;
}

TEST_F(SplitMainShare, TheMainCardsReaderRunsThePeersExpertsOnTheEnginesShare) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = peer_generate_options(tree_.path("experts.prof"), pack);
  o.serve = true;
  o.reproducible = true;  // the stage's layers from the emulated cards' link rates
  o.resident_mode = o.resident_cpu = o.resident_copy = o.mmap_experts = true;
  o.ram_floor = 0;
  o.max_context = 64;
  o.prefill_chunk = 2;
  o.prefill_given = true;
  o.short_read = 0;
  o.prefill_cpu_share = 0;  // every prompt expert on a card

  const std::vector<int32_t> prompt = {7, 22, 41, 30, 12};
  Left split, alone;
  int64_t stage_first = -1, share_tokens = -1, split_runs = -1, alone_runs = -1;
  bool share_back = false;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s =
        loaded.sessions.empty() ? nullptr : dynamic_cast<q::serve::QfnSession*>(loaded.sessions.front().get());
    if (s == nullptr || s->engine->reader.prefill == nullptr) return 1;
    q::serve::QfnEngine& e = *s->engine;
    if (e.refs.prompt_stages.size() != 1) return 1;
    q::serve::PromptStage& st = *e.refs.prompt_stages.front();
    stage_first = st.first;
    share_tokens = e.reader.prefill->peer_share_tokens();
    int64_t runs = share_runs(e);
    if (!read_and_keep(*s, prompt, split)) return 1;
    split_runs = share_runs(e) - runs;
    share_back = e.reader.prefill->state().peer_share != nullptr;
    // The same read on CUDA0 alone (the stage's image moved away from where its layout puts it).
    st.image_base += 256;
    runs = share_runs(e);
    if (!read_and_keep(*s, prompt, alone)) return 1;
    alone_runs = share_runs(e) - runs;
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(stage_first, 2) << "layers 0-1 on the main card";
  EXPECT_EQ(share_tokens, 2);
  EXPECT_EQ(split.split_reads, 1) << err;
  EXPECT_EQ(alone.split_reads, 0) << err;
  // Layers 0-1 of the split's first chunk and of the kept chunk, each with experts 2-3 routed.
  EXPECT_GT(split_runs, 0) << "the main card's reader ran no share";
  EXPECT_TRUE(share_back) << "the engine's reader has its share again";
  EXPECT_GT(alone_runs, 0);
  // The share quantizes the same rows with the same quantizer and runs the same products: the
  // split read leaves the one-card read's K, V and GDN bytes and the same next pick.
  ASSERT_FALSE(alone.k.empty());
  EXPECT_EQ(split.k, alone.k) << "K";
  EXPECT_EQ(split.v, alone.v) << "V";
  EXPECT_EQ(split.gdn, alone.gdn) << "the GDN states";
  EXPECT_EQ(split.pick, alone.pick);
}

}  // namespace
}  // namespace split_main_share_cases
}  // namespace trevik::test
