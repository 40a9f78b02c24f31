#include "models/deepseek41/dspark_weights.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/expert_profile.h"
#include "hostcuda/testing.h"
#include "models/deepseek41/dspark_drafter.h"
#include "models/deepseek41/model.h"
#include "pack/gguf.h"
#include "platform/file.h"
#include "platform/gpu/device_scope.h"
#include "pack/pack_file.h"
#include "tests/models_deepseek41/dspark_gguf_fixture.h"
#include "tests/support/deepseek41/pack/ds41_pack.h"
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
  ASSERT_TRUE(core::write_expert_profile(profile, 3, 128, {{0, 9}, {0, 5}, {1, 127}, {2, 3}}, error))
      << error;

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

// A bare model with what the drafter takes of it: the drafter section, the embedding rows (a
// Q8_0 table of 512 tokens whose mask token 511 has the values (k mod 50) - 25 at scale 1) and
// the output matrix on `output_device`.
struct DrafterModel {
  DsModel model;
  void* output = nullptr;
  static constexpr uint64_t kRow = 5120 / 32 * 34;

  DrafterModel(const test::TempTree& tree, const pack::PackSection& section, int output_device,
               uint64_t width = 5120) {
    model.pack.layers = 3;
    model.pack.vocab = 512;
    model.pack.drafter_section = section;
    const uint64_t row = width / 32 * 34;
    std::vector<uint8_t> table(512 * row, 0);
    for (uint64_t b = 0; b < width / 32; ++b) {
      uint8_t* blk = table.data() + 511 * row + b * 34;
      blk[0] = 0x00;
      blk[1] = 0x3c;  // 1.0
      for (uint64_t k = 0; k < 32; ++k)
        blk[2 + k] = static_cast<uint8_t>(static_cast<int8_t>((b * 32 + k) % 50 - 25));
    }
    const std::string path = tree.path("embd.bin");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
    model.pack_fd = platform::file_open_read(path);
    model.pack.tensors["token_embd.weight"] = {"token_embd.weight", 8, {width, 512}, 0, table.size()};
    if (output_device < 0) return;
    {
      core::DeviceScope scope(output_device);
      EXPECT_EQ(cudaMalloc(&output, 512 * kRow), cudaSuccess);
    }
    model.device_tensors["output.weight"] = {
        output, 8, static_cast<int64_t>(512 * kRow), output_device, {5120, 512}};
  }
};

// The drafter of a model joins the model's load: outside it the drafter refuses; a refused GGUF
// adds nothing to the plan; an accepted one adds every read to it, tells what it kept, takes the
// mask token's embedding row and reads the output matrix in place on its own card.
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

  DrafterModel m(tree, good, 0);
  std::string err;
  EXPECT_EQ(DsparkDrafter::create(m.model, 0, profile, 2, 1, err), nullptr);
  EXPECT_EQ(err, "dspark: the drafter loads only while the model starts");

  core::LoadPlan plan;
  m.model.loading_plan = &plan;
  m.model.pack.drafter_section = other;
  EXPECT_EQ(DsparkDrafter::create(m.model, 0, profile, 2, 1, err), nullptr);
  EXPECT_EQ(err, "dspark: the GGUF geometry is not the 3-stage, 128-expert, block-5 DSpark this build runs");
  EXPECT_TRUE(plan.items().empty());

  m.model.pack.drafter_section = good;
  std::unique_ptr<DsparkDrafter> d = DsparkDrafter::create(m.model, 0, profile, 2, 2, err);
  ASSERT_NE(d, nullptr) << err;
  EXPECT_EQ(d->settings_text(), "2 of 128 experts per stage");
  EXPECT_EQ(d->feature_floats(), 10240);
  EXPECT_EQ(d->target_index(2), 1);
  EXPECT_EQ(d->target_index(1), -1);
  EXPECT_GT(d->device_bytes(), plan.total_output_bytes()) << "the weights and the drafter's own buffers";
  EXPECT_EQ(d->output_matrix().data, m.output) << "in place on the drafter card";
  EXPECT_EQ(d->output_matrix().bytes, 512 * DrafterModel::kRow);
  ASSERT_EQ(d->mask_row().size(), 5120u);
  for (size_t k = 0; k < 5120; k += 97)
    EXPECT_EQ(d->mask_row()[k], static_cast<float>(static_cast<int>(k % 50) - 25));
  std::vector<float> mask(16 * 5120);
  ASSERT_EQ(cudaMemcpy(mask.data(), d->mask_rows(), mask.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (size_t k = 0; k < 16; ++k) EXPECT_EQ(mask[k * 5120 + 101], d->mask_row()[101]) << k;
  ASSERT_FALSE(plan.items().empty());
  ASSERT_EQ(plan.files().size(), 1u);
  EXPECT_EQ(plan.files()[0].path, good.path);
  for (const core::CopyItem& it : plan.items()) {
    EXPECT_EQ(it.source, nullptr) << "nothing but the GGUF's reads";
    EXPECT_GE(it.source_offset, kPrefix);
    EXPECT_LE(it.source_offset + it.length, kPrefix + good.recorded_size);
  }
  m.model.loading_plan = nullptr;
}

// On the second card the drafter reads a copy of the output matrix from the first; a model
// without an output matrix, or whose embedding rows are narrower than the drafter's, is refused
// with nothing added to the plan.
TEST(Ds41DsparkWeights, TheOutputMatrixAndTheMaskRowComeFromTheModel) {
  testing_support::ScopedCards cards("5090:sm2:8g,5090:sm2:8g");
  test::TempTree tree;
  const DsparkGguf g;
  const pack::PackSection section = write_section(g, tree, "drafter");
  const std::string profile = tree.path("ds-dspark.prof");
  std::string err;
  ASSERT_TRUE(core::write_expert_profile(profile, 3, 128, {{0, 3}}, err)) << err;
  {
    DrafterModel m(tree, section, 0);
    core::LoadPlan plan;
    m.model.loading_plan = &plan;
    std::unique_ptr<DsparkDrafter> d = DsparkDrafter::create(m.model, 1, profile, 2, 1, err);
    ASSERT_NE(d, nullptr) << err;
    EXPECT_EQ(d->settings_text(), "2 of 128 experts per stage");
    EXPECT_NE(d->output_matrix().data, m.output);
    size_t copies = 0;
    for (const core::CopyItem& it : plan.items()) {
      EXPECT_EQ(it.destination_device, 1);
      if (it.source == nullptr) continue;
      ++copies;
      EXPECT_EQ(it.source, m.output);
      EXPECT_EQ(it.source_device, 0);
      EXPECT_EQ(it.device_destination, reinterpret_cast<uint64_t>(d->output_matrix().data));
      EXPECT_EQ(it.length, 512 * DrafterModel::kRow);
    }
    EXPECT_EQ(copies, 1u);
    m.model.loading_plan = nullptr;
  }
  struct Case {
    const char* what;
    int output_device;
    uint64_t width;
    std::string want;
  };
  const Case cases[] = {
      {"no output matrix", -1, 5120, "dspark: the main model has no output matrix"},
      {"narrow embedding rows", 0, 256, "dspark: the main model's embedding rows are not 5120 wide"},
  };
  // A drafter whose weights were placed but whose own buffers cannot be had takes its reads
  // back out of the plan and its buffers off the card.
  {
    DrafterModel m(tree, section, 0);
    core::LoadPlan plan;
    m.model.loading_plan = &plan;
    size_t free_before = 0, free_after = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_before, &total), cudaSuccess);
    hostcuda::inject_fault(hostcuda::FaultSite::host_alloc, 1);
    EXPECT_EQ(DsparkDrafter::create(m.model, 0, profile, 2, 1, err), nullptr);
    hostcuda::clear_faults();
    EXPECT_EQ(err, "dspark: cannot allocate pinned staging");
    EXPECT_TRUE(plan.items().empty());
    ASSERT_EQ(cudaMemGetInfo(&free_after, &total), cudaSuccess);
    EXPECT_EQ(free_after, free_before);
    m.model.loading_plan = nullptr;
  }
  for (const Case& c : cases) {
    DrafterModel m(tree, section, c.output_device, c.width);
    core::LoadPlan plan;
    m.model.loading_plan = &plan;
    EXPECT_EQ(DsparkDrafter::create(m.model, 0, profile, 2, 1, err), nullptr) << c.what;
    EXPECT_EQ(err, c.want) << c.what;
    EXPECT_TRUE(plan.items().empty()) << c.what;
    m.model.loading_plan = nullptr;
  }
}

// The test pack's drafter section (the drafter's whole geometry, written sparse) passes every
// check and plans its reads: a ranking that names experts 31 .. 0 of each stage keeps experts
// 0..31, each read from its own place in the section.
TEST(Ds41DsparkWeights, TheTestPacksDrafterSectionLoads) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  test::TempTree tree;
  test::Ds41PackSpec spec;
  spec.drafter = true;
  spec.engram = false;
  std::string error;
  ASSERT_TRUE(test::write_kept_ds41_pack(spec, tree.path("d.trevik"), error)) << error;
  pack::PackFile pf;
  ASSERT_TRUE(pf.open(tree.path("d.trevik"), error)) << error;
  const pack::PackSection section = pf.section("dspark/gguf");
  ASSERT_GT(section.recorded_size, 7000000000ull);
  std::vector<core::ExpertPair> ranked;
  for (int st = 0; st < 3; ++st)
    for (int e = 31; e >= 0; --e) ranked.emplace_back(st, e);
  const std::string profile = tree.path("deepseek41-3x32-dspark.prof");
  ASSERT_TRUE(core::write_expert_profile(profile, 3, 128, ranked, error)) << error;

  DrafterModel m(tree, section, 0);
  core::LoadPlan plan;
  m.model.loading_plan = &plan;
  std::string err;
  std::unique_ptr<DsparkDrafter> d = DsparkDrafter::create(m.model, 0, profile, 32, 1, err);
  ASSERT_NE(d, nullptr) << err;
  EXPECT_EQ(d->settings_text(), "32 of 128 experts per stage");
  EXPECT_EQ(d->feature_floats(), 10240);
  EXPECT_EQ(d->target_index(0), 0);
  EXPECT_EQ(d->target_index(2), 1);
  const DsparkWeights& w = d->weights();
  for (const auto& kept : w.experts) {
    ASSERT_EQ(kept.size(), 32u);
    for (int32_t e = 0; e < 32; ++e) EXPECT_EQ(kept[static_cast<size_t>(e)], e);
  }
  // Expert 17 of stage 1's down tensor is read from its place into slot 17.
  const pack::GgufFile f(section.path, section.offset, section.recorded_size);
  const pack::GgufTensor* down = f.find_tensor("blk.1.ffn_down_exps.weight");
  ASSERT_NE(down, nullptr);
  const uint64_t per = 2304ull * 5120 / 32 * 17;
  bool found = false;
  for (const core::CopyItem& it : plan.items())
    if (it.device_destination == reinterpret_cast<uint64_t>(w.stages[1].ffn_down_exps.data) + 17 * per) {
      EXPECT_EQ(it.source_offset, section.offset + f.data_offset + down->offset + 17 * per);
      EXPECT_EQ(it.length, per);
      found = true;
    }
  EXPECT_TRUE(found) << "no read of the kept expert";
  EXPECT_EQ(w.stages[1].ffn_down_exps.bytes, 32 * per);
  m.model.loading_plan = nullptr;
}

}  // namespace
}  // namespace trevik::models::deepseek41
