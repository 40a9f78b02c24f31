// The start's chain from the set-up to the load pass on a builder pack (4 layers, 16 experts of
// a layer, half the pairs profiled), the weights and sessions stages stood in for: the token
// path's residency table holds the cache's slots, the resident plan keeps every slot, and the
// resident load keeps the experts the cache lacks in a RAM copy read in the start's one pass.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "core/expert_profile.h"
#include "core/file_expert_source.h"
#include "kernels/qsa/qsa_records.h"
#include "model/model_adapter.h"
#include "models/qwen4exp/adapter.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start/token_path.h"
#include "pack/expert_layout.h"

#include "tests/models_qwen4exp/qwen4exp_fixture.h"

namespace trevik::test {
namespace generation_chain_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

class GenerationChain : public StageTest {
 protected:
  TempTree tree_;
};

// The builder pack, its profile of the even experts of each layer (32 of 64) and the options.
q::Options chain_options(const TempTree& tree, std::vector<core::ExpertPair>& ranked) {
  Qwen4expPackSpec spec;
  spec.embedding_rows = 64;
  const std::string pack = tree.path("m.trevik");
  std::string error;
  EXPECT_TRUE(write_qwen4exp_pack(spec, pack, error)) << error;
  q::Options o;
  o.model = pack;
  o.tokens = {1, 2, 3};
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  o.expert_cache = -1;
  o.expert_profile = tree.path("half.prof");
  o.pool_workers = 1;
  ranked.clear();
  for (int i = 0; i < 32; ++i) ranked.emplace_back(i / 8, (i % 8) * 2);
  EXPECT_TRUE(core::write_expert_profile(o.expert_profile, 4, 16, ranked, error)) << error;
  return o;
}

// Stands in for the weights and sessions stages: the experts' bytes.
int weights_stand_in(gen::Context& c) {
  c.expert_bytes = pack::expert_layout().total_bytes;
  return gen::next_stage(c);
}

gen::StageList chain_to(const std::function<int(gen::Context&)>& last) {
  return gen::StageList{{{"setup", gen::setup},
                         {"layer plan", gen::layer_plan},
                         {"weights", weights_stand_in},
                         {"gpu report", gen::gpu_report},
                         {"cache size", gen::cache_size},
                         {"cache fill", gen::cache_fill},
                         {"token path", gen::token_path},
                         {"resident plan", gen::resident_plan},
                         {"resident load", gen::resident_load},
                         {"prompt split", gen::prompt_split},
                         {"last", last}}};
}

TEST_F(GenerationChain, TheExpertsTheCacheLacksAreKeptInRamAndTheTableHoldsTheCachesSlots) {
  std::vector<core::ExpertPair> ranked;
  q::Options o = chain_options(tree_, ranked);
  std::vector<int32_t> table;
  int64_t slots = 0, kept = 0, in_ram = 0, off_card = 0;
  bool source_is_file = false;
  const auto inspect = [&](gen::Context& c) {
    table = *c.residency;
    slots = c.cache->n_slots;
    kept = c.kept_slots;
    auto* fs = dynamic_cast<core::FileExpertSource*>(c.expert_source);
    source_is_file = fs != nullptr;
    for (int64_t l = 0; l < 4; ++l)
      for (int64_t e = 0; e < 16; ++e) {
        if (c.cache->slot_of(l, e) >= 0) continue;
        ++off_card;
        if (fs != nullptr && fs->is_resident(l, e)) ++in_ram;
      }
    return 0;
  };
  const gen::StageList chain = chain_to(inspect);
  const auto [code, err] = run_stages(o, chain);
  ASSERT_EQ(code, 0) << err;
  // The auto cache takes the 32 profiled pairs; the table names exactly their slots.
  ASSERT_EQ(slots, 32);
  ASSERT_EQ(table.size(), 64u);
  int64_t resident = 0;
  for (int32_t s : table) resident += s >= 0 ? 1 : 0;
  EXPECT_EQ(resident, 32);
  for (const core::ExpertPair& p : ranked) EXPECT_GE(table[static_cast<size_t>(p.first * 16 + p.second)], 0);
  EXPECT_NE(err.find("token graph hit path: 32 resident experts, decided on the device"), std::string::npos) << err;
  // No loan (the residency table is on the card but the prompt path's buffers are not sized).
  EXPECT_EQ(kept, -1);
  // Every expert off the card has its RAM place, read in the one load pass.
  EXPECT_TRUE(source_is_file);
  EXPECT_EQ(off_card, 32);
  EXPECT_EQ(in_ram, 32) << err;
  EXPECT_NE(err.find("resident RAM mode: "), std::string::npos) << err;
  EXPECT_NE(err.find(", 32 in the GPU cache; adaptive swaps exchange them with the GPU cache (no file reads)\n"),
            std::string::npos)
      << err;
}

TEST_F(GenerationChain, DispatchCountsTheCachedExpertsInVramAndTheRestInRam) {
  std::vector<core::ExpertPair> ranked;
  q::Options o = chain_options(tree_, ranked);
  std::vector<core::GpuCard> gpus;
  testing::internal::CaptureStderr();
  const int code = q::run_engine(o, gpus, chain_to(gen::dispatch));
  const std::string err = testing::internal::GetCapturedStderr();
  // The sessions stage was stood in for: the decode stops before the verify engine.
  EXPECT_EQ(code, 1) << err;
  EXPECT_NE(err.find("trevik: error: the qwen4exp session is not set up\n"), std::string::npos) << err;
  // Half the expert bytes in the cache, the other half in the RAM copy, nothing in the file.
  EXPECT_NE(err.find("trevik generate: experts live in VRAM "), std::string::npos) << err;
  EXPECT_NE(err.find(" (50%), peer GPU 0.0 GiB (0%), RAM "), std::string::npos) << err;
  EXPECT_NE(err.find(" (50%), file (SSD) 0.0 GiB (0%); "), std::string::npos) << err;
  EXPECT_EQ(err.find("experts on SSD"), std::string::npos) << err;
}

}  // namespace
}  // namespace generation_chain_cases
}  // namespace trevik::test
