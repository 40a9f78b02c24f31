// `trevik generate` whose expert cache lends its top slots to the prompt reader: on the MoE pack
// with every expert in the card's cache (enough slots to keep 128 beside the loan), a fixed
// --prefill of 256 fitted to the prompt borrows the slots a chunk of the prompt needs, the read
// lays its buffers over them, and afterwards every slot, the lent ones refilled from the pack,
// holds its expert's pack bytes; the greedy id is the reference's.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "models/qwen4exp/context.h"
#include "models/qwen4exp/start/generation.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/description_copy.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace generate_loan_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

// 68 experts a layer, 272 in all, every one profiled into the card's cache: a chunk of 256
// tokens needs at most 144 slots here (the Gemm's 96 MiB of workspaces and the native products'
// 32 MiB among them), and the cache keeps 128 beside them. The cache takes some 0.9 GB of the emulated
// card's memory. Four experts a layer are drawn and quantized, the others are their parts turned
// by whole blocks: each blob still differs from every other, so a slot holding another expert's
// bytes fails as before, and the description costs a fifteenth of the drawing.
constexpr int64_t kLayers = 4, kExperts = 68, kSeeded = 4;

class GenerateLoan : public StageTest {
 protected:
  TempTree tree_;
};

TEST_F(GenerateLoan, LentCacheSlotsHoldTheirExpertsAfterTheRead) {
  // The description and the written pack, each from the copy an earlier process of the build kept
  // where there is one.
  Qwen4expPackSpec spec = qwen4exp_full_moe_spec();
  spec.experts = kExperts;
  spec.seeded_experts = kSeeded;
  const tools::packgen::PackSpec described =
      description_copy("qwen4exp_full_moe_68_experts_4_seeded", [&spec] { return qwen4exp_pack_spec(spec); });
  const std::string pack = tree_.path("wide.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe_68_experts_4_seeded", [&]() -> const tools::packgen::PackSpec& { return described; },
                        pack, error))
      << error;
  q::Options o = full_generate_options(pack);
  o.tokens = {7, 22, 41, 30, 5, 63, 12, 48, 19, 2, 33};
  o.max_new = 1;
  o.expert_cache = -1;
  o.expert_profile = tree_.path("experts.prof");
  ASSERT_TRUE(write_qwen4exp_profile(o.expert_profile, kLayers, kExperts, error)) << error;
  o.pool_workers = 1;
  o.prefill_chunk = 256;
  o.prefill_given = true;

  std::vector<int64_t> generated;
  int generate_code = -1;
  int64_t slots = 0, checked = 0;
  std::vector<std::string> wrong;
  const gen::StageList chain = dispatch_then(generated, generate_code, [&](gen::Context& c) {
    if (c.cache == nullptr || c.residency == nullptr || c.expert_source == nullptr) return 1;
    // Every expert's slot, the lent ones refilled, holds the expert's pack bytes.
    slots = c.cache->n_slots;
    const size_t bytes = static_cast<size_t>(c.cache->slot_bytes);
    std::vector<uint8_t> got(bytes);
    for (int64_t l = 0; l < kLayers; ++l)
      for (int64_t x = 0; x < kExperts; ++x) {
        const int32_t slot = (*c.residency)[static_cast<size_t>(l * kExperts + x)];
        const void* want = c.expert_source->blob(l, x);
        const std::string name = std::to_string(l) + "/" + std::to_string(x);
        if (slot < 0 || want == nullptr ||
            cudaMemcpy(got.data(), c.cache->slot_ptr(slot), bytes, cudaMemcpyDeviceToHost) != cudaSuccess ||
            std::memcmp(got.data(), want, bytes) != 0)
          wrong.push_back(name + " in slot " + std::to_string(slot));
        ++checked;
      }
    return 0;
  });
  testing::internal::CaptureStdout();
  const StagesRun r = run_stages(o, chain);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(generate_code, 0) << r.err << out;
  ASSERT_EQ(r.code, 0) << r.err;
  // The read fits the chunk to the prompt and borrows the slots that chunk needs.
  EXPECT_TRUE(r.has("trevik generate: prompt path borrows ")) << r.err;
  EXPECT_FALSE(r.has("prompt path allocates its own buffers")) << r.err;
  EXPECT_TRUE(r.has(" lent slots refilled in ")) << r.err;
  EXPECT_FALSE(r.has("trevik generate: 0 lent slots refilled")) << r.err;
  EXPECT_TRUE(r.has("trevik generate: prefill 10 tokens in 1 chunks")) << r.err;
  EXPECT_EQ(slots, kLayers * kExperts);
  EXPECT_EQ(checked, kLayers * kExperts);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " slots wrong, the first " << wrong.front();
  ASSERT_EQ(generated.size(), 1u) << out;
  qwen4exp_ref::Shape shape;
  shape.experts = spec.experts;
  shape.experts_used = spec.experts_used;
  const qwen4exp_ref::Forward f(described, shape);
  qwen4exp_ref::expect_reference_ids(f, std::vector<int32_t>(o.tokens.begin(), o.tokens.end()),
                                     {static_cast<int32_t>(generated[0])}, 64, 1e-2);
}

}  // namespace
}  // namespace generate_loan_cases
}  // namespace trevik::test
