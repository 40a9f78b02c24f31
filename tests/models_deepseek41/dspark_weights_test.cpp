#include <gtest/gtest.h>
#include <cuda_runtime.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/expert_profile.h"
#include "models/deepseek41/dspark_drafter.h"
#include "models/deepseek41/dspark_weights.h"
#include "models/deepseek41/model.h"
#include "pack/gguf.h"
#include "tests/models_deepseek41/dspark_gguf_fixture.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::deepseek41 {
namespace {

using test::DsparkGguf;

constexpr uint64_t kPrefix = 1 << 20;  // where the GGUF starts in its file, as a pack section would

// Writes the drafter's GGUF (every tensor a hole) at kPrefix of `path`; the section of it.
pack::PackSection write_section(const DsparkGguf& g, const test::TempTree& tree, const std::string& name) {
  const std::string alone = tree.path(name + ".gguf");
  std::string error;
  EXPECT_TRUE(tools::packgen::write_gguf(g.spec(), alone, error)) << error;
  const pack::GgufFile f(alone);
  std::vector<char> head(f.data_offset);
  std::ifstream(alone, std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
  const std::string path = tree.path(name + ".pack");
  {
    std::ofstream out(path, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(kPrefix));
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  const uint64_t size = std::filesystem::file_size(alone);
  std::filesystem::resize_file(path, kPrefix + size);
  return {path, kPrefix, size};
}

uint64_t free_bytes() {
  size_t free = 0, total = 0;
  EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  return free;
}

// Two experts a stage from a ranking: every matrix and vector read whole from the section's
// place in the file, the kept experts' slices, router rows and biases read from their own
// expert's place into list-order slots, the whole of it appended after what the plan held.
TEST(Ds41DsparkWeights, KeptExpertsAreReadIntoListOrderFromTheSection) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  test::TempTree tree;
  const DsparkGguf g;
  const pack::PackSection section = write_section(g, tree, "drafter");
  const std::string profile = tree.path("ds-dspark.prof");
  std::string error;
  ASSERT_TRUE(core::write_expert_profile(profile, 3, 128, {{0, 9}, {0, 5}, {1, 127}, {2, 3}}, error)) << error;

  core::LoadPlan plan;
  core::CopyItem before;
  before.file = plan.file_index(tree.path("other"));
  before.length = before.output_bytes = 64;
  plan.add_item(before);
  DsparkWeights w;
  ASSERT_TRUE(plan_dspark_weights(section, {3, 512}, 0, profile, 2, plan, w, error)) << error;
  EXPECT_EQ(w.settings, "2 of 128 experts per stage");
  EXPECT_EQ(w.target_layers, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(w.mask_token, 511);
  const DsparkStageExperts want = {{{5, 9}, {0, 127}, {0, 3}}};
  EXPECT_EQ(w.experts, want);
  for (const DsparkStage& s : w.stages) EXPECT_EQ(s.selected, 2);

  ASSERT_EQ(plan.files().size(), 2u);
  ASSERT_EQ(plan.files()[1].path, section.path);
  std::map<uint64_t, core::CopyItem> at;  // by destination
  uint64_t placed = 0;
  for (size_t i = 1; i < plan.items().size(); ++i) {
    const core::CopyItem& it = plan.items()[i];
    EXPECT_EQ(it.file, 1);
    EXPECT_EQ(it.destination_device, 0);
    EXPECT_EQ(it.length, it.output_bytes);
    EXPECT_TRUE(at.emplace(it.device_destination, it).second) << "two reads into one place";
    placed += it.length;
  }
  EXPECT_EQ(plan.items()[0].file, 0);

  const pack::GgufFile f(section.path, section.offset, section.recorded_size);
  const uint64_t base = kPrefix + f.data_offset;
  const auto expect_read = [&](const void* dst, uint64_t slot_at, const std::string& name, uint64_t from,
                               uint64_t length) {
    const auto it = at.find(reinterpret_cast<uint64_t>(dst) + slot_at);
    ASSERT_NE(it, at.end()) << name << " at " << slot_at;
    EXPECT_EQ(it->second.source_offset, base + f.find_tensor(name)->offset + from) << name;
    EXPECT_EQ(it->second.length, length) << name;
  };
  const uint64_t fc = 10240ull * 5120 / 32 * 34;
  expect_read(w.fc.data, 0, "fc.weight", 0, fc);
  EXPECT_EQ(w.fc.bytes, fc);
  EXPECT_EQ(w.fc.type, 8);
  const uint64_t down = 2304ull * 5120 / 32 * 17;  // one MXFP4 expert
  const DsparkStage& s1 = w.stages[1];
  expect_read(s1.ffn_down_exps.data, 0, "blk.1.ffn_down_exps.weight", 0, down);
  expect_read(s1.ffn_down_exps.data, down, "blk.1.ffn_down_exps.weight", 127 * down, down);
  EXPECT_EQ(s1.ffn_down_exps.bytes, 2 * down);
  expect_read(w.stages[0].ffn_gate_inp, 0, "blk.0.ffn_gate_inp.weight", 5 * 20480, 20480);
  expect_read(w.stages[0].ffn_gate_inp, 20480, "blk.0.ffn_gate_inp.weight", 9 * 20480, 20480);
  expect_read(w.stages[2].exp_probs_b, 4, "blk.2.exp_probs_b.bias", 12, 4);
  expect_read(w.stages[2].hc_ffn_fn, 0, "blk.2.hc_ffn_fn.weight", 0, 491520 * 4);
  expect_read(w.markov_w2.data, 0, "markov_w2.weight", 0, 256 * 512 * 2);

  // Everything of the GGUF is read once, the routed tensors and router rows for 2 of 128.
  uint64_t want_bytes = 0;
  for (const pack::GgufTensor& t : f.tensors) {
    uint64_t n = 1;
    for (uint64_t d : t.dims) n *= d;
    uint64_t b = t.type == 39 ? n / 32 * 17 : t.type == 8 ? n / 32 * 34 : t.type == 30 ? n * 2 : n * 4;
    if (t.name.find("_exps.") != std::string::npos || t.name.find("ffn_gate_inp") != std::string::npos ||
        t.name.find("exp_probs_b") != std::string::npos)
      b = b / 128 * 2;
    want_bytes += b;
  }
  EXPECT_EQ(placed, want_bytes);

  // The spare bytes past an MXFP4 tensor are zero.
  std::vector<uint8_t> spare(16, 0xff);
  ASSERT_EQ(cudaMemcpy(spare.data(), static_cast<uint8_t*>(s1.ffn_up_exps.data) + s1.ffn_up_exps.bytes, 16,
                       cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(spare, std::vector<uint8_t>(16, 0));
}

// A drafter that does not load leaves no buffer on the card and no read in the plan: a card too
// small for it, a refused GGUF, a section that holds no GGUF.
TEST(Ds41DsparkWeights, AFailedLoadLeavesNothingBehind) {
  testing_support::ScopedCards cards("5090:sm2:400m");
  test::TempTree tree;
  DsparkGguf g;
  const pack::PackSection good = write_section(g, tree, "good");
  g.metadata["general.architecture"] = test::text_value("dspark");
  const pack::PackSection other = write_section(g, tree, "other");
  const pack::PackSection empty{good.path, 0, 4096};
  const std::string profile = tree.path("ds-dspark.prof");
  std::string error;
  ASSERT_TRUE(core::write_expert_profile(profile, 3, 128, {{0, 1}}, error)) << error;
  struct Case {
    const char* what;
    pack::PackSection section;
    std::string want;
  };
  const Case cases[] = {
      {"the card is short", good, "dspark: out of device memory"},
      {"another architecture", other, "dspark: not a DSpark GGUF (architecture is not dflash)"},
      {"no GGUF", empty, "dspark: not a GGUF file (bad magic)"},
  };
  for (const Case& c : cases) {
    core::LoadPlan plan;
    core::CopyItem before;
    before.file = plan.file_index(tree.path("other"));
    before.length = before.output_bytes = 64;
    plan.add_item(before);
    const uint64_t free = free_bytes();
    DsparkWeights w;
    EXPECT_FALSE(plan_dspark_weights(c.section, {3, 512}, 0, profile, 2, plan, w, error)) << c.what;
    EXPECT_EQ(error, c.want) << c.what;
    EXPECT_EQ(plan.items().size(), 1u) << c.what;
    EXPECT_EQ(plan.files().size(), 1u) << c.what;
    EXPECT_TRUE(w.allocations.empty()) << c.what;
    EXPECT_EQ(free_bytes(), free) << c.what;
  }
}


// The drafter of a model joins the model's load: outside it the drafter refuses; a refused GGUF
// adds nothing to the plan; an accepted one adds every read to it and tells what it kept.
TEST(Ds41DsparkWeights, TheDrafterLoadsIntoTheModelsPlan) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  test::TempTree tree;
  DsparkGguf g;
  const pack::PackSection good = write_section(g, tree, "good");
  g.metadata["dflash.block_size"] = test::int_value(pack::gguf_type::UINT32, 7);
  const pack::PackSection other = write_section(g, tree, "other");
  const std::string profile = tree.path("ds-dspark.prof");
  std::string error;
  ASSERT_TRUE(core::write_expert_profile(profile, 3, 128, {{2, 64}}, error)) << error;

  DsModel model;
  model.pack.layers = 3;
  model.pack.vocab = 512;
  model.pack.drafter_section = good;
  std::string err;
  EXPECT_EQ(DsparkDrafter::create(model, 0, profile, 2, 1, err), nullptr);
  EXPECT_EQ(err, "dspark: the drafter loads only while the model starts");

  core::LoadPlan plan;
  model.loading_plan = &plan;
  model.pack.drafter_section = other;
  EXPECT_EQ(DsparkDrafter::create(model, 0, profile, 2, 1, err), nullptr);
  EXPECT_EQ(err, "dspark: the GGUF geometry is not the 3-stage, 128-expert, block-5 DSpark this build runs");
  EXPECT_TRUE(plan.items().empty());

  model.pack.drafter_section = good;
  std::unique_ptr<DsparkDrafter> d = DsparkDrafter::create(model, 0, profile, 2, 2, err);
  ASSERT_NE(d, nullptr) << err;
  EXPECT_EQ(d->settings_text(), "2 of 128 experts per stage");
  EXPECT_EQ(d->feature_floats(), 10240);
  EXPECT_EQ(d->target_index(2), 1);
  EXPECT_EQ(d->target_index(1), -1);
  EXPECT_GT(d->device_bytes(), plan.total_output_bytes()) << "the weights and the drafter's own buffers";
  ASSERT_FALSE(plan.items().empty());
  ASSERT_EQ(plan.files().size(), 1u);
  EXPECT_EQ(plan.files()[0].path, good.path);
  for (const core::CopyItem& it : plan.items()) {
    EXPECT_GE(it.source_offset, kPrefix);
    EXPECT_LE(it.source_offset + it.length, kPrefix + good.recorded_size);
  }
  model.loading_plan = nullptr;
}

}  // namespace
}  // namespace trevik::models::deepseek41
