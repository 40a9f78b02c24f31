/*
 * Exercises loading a drafter from a generated hy4flash pack: its refusals, its byte count, the
 * plan of copies and the head screen on the card. Each test builds a Hy4PackSpec, has the fixture
 * write it to a temporary pack and read it back, then hands that pack to the functions under test.
 * Loading allocates the buffers and queues copy items in a LoadPlan, while the bytes arrive only
 * when the weight loader runs that plan. The tests keep device 0 current between steps and compare
 * free memory before and after to show that nothing stays allocated.
 */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernels/native/q80_screen.h"
#include "models/hy4flash/dfly_weights.h"
#include "pack/weight_loader.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

using test::Hy4PackSpec;

class Hy4Drafter : public ::testing::Test {
 protected:
  // One directory serves the whole suite, so packs from all its tests share it and need distinct
  // file names.
  static void SetUpTestSuite() { tree_ = new test::TempTree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  // Writes the spec under a fresh name, d0.trevik, then d1.trevik and so on, and reads it back.
  // The checks are EXPECT because gtest's ASSERT macros need a function returning void, so a
  // failed write still goes on to the read and reports both errors.
  std::unique_ptr<Hy4Pack> pack(const Hy4PackSpec& spec) {
    const std::string path = tree_->path("d" + std::to_string(count_++) + ".trevik");
    std::string error;
    EXPECT_TRUE(test::write_hy4flash_pack(spec, path, error)) << error;
    auto p = std::make_unique<Hy4Pack>();
    EXPECT_TRUE(read_hy4_pack(path, *p, error)) << error;
    return p;
  }
  // Queries the given card by making it current, then always leaves device 0 current, whatever was
  // current before. Callers that need another card must select it again afterwards.
  static size_t free_on(int card) {
    size_t free = 0, total = 0;
    cudaSetDevice(card);
    cudaMemGetInfo(&free, &total);
    cudaSetDevice(0);
    return free;
  }
  static test::TempTree* tree_;
  // Not reset between tests, which keeps the pack names unique across the suite.
  static int count_;
};
test::TempTree* Hy4Drafter::tree_ = nullptr;
int Hy4Drafter::count_ = 0;

// A drafter of width 2048, which has a head screen. The default width of 256 has none, so a spec
// must start from here to load or to reach the checks that follow the screen lookup.
Hy4PackSpec wide() {
  Hy4PackSpec s;
  s.n_embd = 2048;
  s.dfly_layers = 1;
  return s;
}

TEST_F(Hy4Drafter, NoDrafterDescribed) {
  auto p = pack(Hy4PackSpec{});
  core::LoadPlan plan;
  // Starts non-null so that the null check below proves the loader cleared it. The 7 in bytes and
  // the 1 in each vector serve the same purpose: a call that left its outputs alone would fail.
  std::unique_ptr<DflyWeights> out = std::make_unique<DflyWeights>();
  const model::Result r = load_dfly_drafter(*p, plan, 0, 0, out);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(plan.items().empty());
  uint64_t bytes = 7;
  std::string error;
  EXPECT_TRUE(dfly_drafter_bytes(*p, bytes, error));
  EXPECT_EQ(bytes, 0u);
  std::vector<int32_t> kv = {1}, ix = {1};
  EXPECT_TRUE(dfly_target_layers(*p, kv, ix, error));
  EXPECT_TRUE(kv.empty() && ix.empty());
}

// One broken spec and the exact message it must produce; what only labels the case in a failure
// trace.
struct DraftRefusal {
  const char* what;
  Hy4PackSpec spec;
  std::string error;
};

// Each case spoils one aspect of a one-layer drafter. The tiny cases also lack a head screen, so
// they show the order of the checks too: their own fault has to be reported before the missing
// screen is. Moving the screen check earlier would change their messages.
std::vector<DraftRefusal> draft_refusals() {
  const auto tiny = [](auto change) {
    Hy4PackSpec s;
    s.dfly_layers = 1;
    change(s);
    return s;
  };
  const auto big = [](auto change) {
    Hy4PackSpec s = wide();
    change(s);
    return s;
  };
  return {
      {"no section", tiny([](Hy4PackSpec& s) { s.dfly_section = false; }), "hy4flash: meta.dfly2 names no dfly section"},
      {"9 layers", tiny([](Hy4PackSpec& s) { s.dfly_members = {{"layers", "9"}}; }),
       "hy4flash: meta.dfly2: layers, target_kv_layers, target_index_layers or mask_token_id are missing or disagree"},
      {"1000 gate rows", tiny([](Hy4PackSpec& s) { s.dfly_linear_rows = 1000; }),
       "hy4flash: dfly: one or more drafter dimensions are zero or not aligned"},
      {"bytes short", tiny([](Hy4PackSpec& s) { s.dfly_short_tensor = "0.mlp.up_proj.weight"; }),
       "hy4flash: dfly: tensor 0.mlp.up_proj.weight has another shape than the drafter's"},
      {"gate rows of 2 heads", tiny([](Hy4PackSpec& s) { s.dfly_linear_rows = 512; }),
       "hy4flash: dfly: tensor 0.self_attn.q_b_proj.weight has another shape than the drafter's"},
      {"width", tiny([](Hy4PackSpec& s) { s.dfly_width = 512; }),
       "hy4flash: the drafter's width, mask token or selection width are not the target's"},
      {"mask token", tiny([](Hy4PackSpec& s) { s.dfly_members = {{"mask_token_id", "512"}}; }),
       "hy4flash: the drafter's width, mask token or selection width are not the target's"},
      {"selection width", tiny([](Hy4PackSpec& s) { s.dfly_members = {{"target_index_topk", "2048"}}; }),
       "hy4flash: the drafter's width, mask token or selection width are not the target's"},
      {"kv of a window layer", tiny([](Hy4PackSpec& s) { s.dfly_kv_layers = {0}; }),
       "hy4flash: draft layer 0 names a target layer that is not a sparse one"},
      {"index layer outside", tiny([](Hy4PackSpec& s) { s.dfly_index_layers = {3}; }),
       "hy4flash: draft layer 0 names a target layer that is not a sparse one"},
      {"second layer", tiny([](Hy4PackSpec& s) {
         // Draft layer 0 reads target layer 2, which is accepted, and draft layer 1 reads layer 1,
         // which is not, so the message must carry index 1 rather than 0.
         s.dfly_layers = 2;
         s.dfly_kv_layers = {2, 1};
       }),
       "hy4flash: draft layer 1 names a target layer that is not a sparse one"},
      {"heads", tiny([](Hy4PackSpec& s) { s.dfly_heads = 16; }),
       "hy4flash: draft layer 0's head count does not match target layer 2"},
      {"a width without a screen", tiny([](Hy4PackSpec&) {}), "hy4flash: no draft head screen for a width of 256"},
      {"correction rows", big([](Hy4PackSpec& s) { s.dfly_correction = 40; }),
       "hy4flash: the drafter's hidden_correction.down_proj.weight rows are not whole blocks of 32"},
  };
}

TEST_F(Hy4Drafter, RefusalsLeaveNothingBehind) {
  testing_support::ScopedCards cards("5090:sm2:1g");
  for (const DraftRefusal& c : draft_refusals()) {
    SCOPED_TRACE(c.what);
    auto p = pack(c.spec);
    // Measured after the pack is read, so the difference covers the load alone.
    const size_t before = free_on(0);
    core::LoadPlan plan;
    std::unique_ptr<DflyWeights> out;
    const model::Result r = load_dfly_drafter(*p, plan, 0, 0, out);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, c.error);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(plan.items().empty());
    EXPECT_EQ(free_on(0), before);
  }
  // Out of device memory part way: the message names the tensor, and nothing stays allocated.
  testing_support::ScopedCards small("5090:sm2:12m");
  // The drafter takes about 0.02 GiB, some 20 MiB, so a 12 MiB card runs out during the
  // allocations, after the description itself has been accepted.
  auto p = pack(wide());
  const size_t before = free_on(0);
  core::LoadPlan plan;
  std::unique_ptr<DflyWeights> out;
  const model::Result r = load_dfly_drafter(*p, plan, 0, 0, out);
  EXPECT_EQ(r.code, 2);
  // rfind with position 0 matches only at the start, making this a prefix test that leaves the
  // tensor's name open.
  EXPECT_EQ(r.message.rfind("hy4flash: out of device memory for the drafter's ", 0), 0u) << r.message;
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(free_on(0), before);
}

TEST_F(Hy4Drafter, TargetLayersAndBytes) {
  Hy4PackSpec s;
  s.dfly_layers = 2;
  // The string entry is skipped rather than refused: [2,"x",2] yields 2, 2, one target layer for
  // each of the two draft layers.
  s.dfly_members = {{"target_kv_layers", "[2,\"x\",2]"}, {"target_index_layers", "[2,2]"}};
  auto p = pack(s);
  std::vector<int32_t> kv, ix;
  std::string error;
  ASSERT_TRUE(dfly_target_layers(*p, kv, ix, error)) << error;
  EXPECT_EQ(kv, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(ix, (std::vector<int32_t>{2, 2}));
  // An array whose entries are all skipped is reported as empty, whereas a literal [] below is
  // reported as no array at all.
  s.dfly_members = {{"target_kv_layers", "[\"x\"]"}};
  EXPECT_FALSE(dfly_target_layers(*pack(s), kv, ix, error));
  EXPECT_EQ(error, "meta.dfly2's target_kv_layers and target_index_layers are empty");
  s.dfly_members = {{"target_kv_layers", "[]"}};
  EXPECT_FALSE(dfly_target_layers(*pack(s), kv, ix, error));
  EXPECT_EQ(error, "meta.dfly2 names no target_kv_layers and target_index_layers arrays");
  Hy4PackSpec t;
  t.dfly_layers = 1;
  t.dfly_section = false;
  uint64_t bytes = 0;
  EXPECT_FALSE(dfly_drafter_bytes(*pack(t), bytes, error));
  EXPECT_EQ(error, "meta.dfly2 names no dfly section");  // without the family's prefix
}

TEST_F(Hy4Drafter, LoadsOnTheHeadCardWithItsScreen) {
  testing_support::ScopedCards cards("5090:sm2:512m,5090:sm2:512m");
  auto p = pack(wide());
  uint64_t counted = 0;
  std::string error;
  ASSERT_TRUE(dfly_drafter_bytes(*p, counted, error)) << error;
  core::LoadPlan plan;
  // The plan hands out the index by which its copy items refer to the pack file, so the file is
  // registered before the load.
  const int32_t file = plan.file_index(p->file.path());
  std::unique_ptr<DflyWeights> out;
  const size_t before = free_on(1);
  testing::internal::CaptureStderr();
  const model::Result r = load_dfly_drafter(*p, plan, file, 1, out);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_NE(out, nullptr);
  int device = -1;
  cudaGetDevice(&device);
  EXPECT_EQ(device, 0);  // switched back
  EXPECT_EQ(out->card, 1);
  EXPECT_EQ(out->config.width, 2048);
  EXPECT_EQ(out->config.heads, 8);
  EXPECT_EQ(out->config.q_rank, 64);
  EXPECT_EQ(out->config.head_rows, 512);
  EXPECT_EQ(out->config.selection_width, 8);
  EXPECT_EQ(out->total_bytes, counted);
  // At least, not exactly, because the device allocator may take more than the bytes asked for.
  EXPECT_EQ(before - free_on(1) >= counted, true);
  EXPECT_NE(log.find("drafter: 1 layers reading target layers 2..2, 0.02 GiB on the GPU (Q8_0 and Q4_0 projections)"),
            std::string::npos)
      << log;
  ASSERT_EQ(out->layer_weights.size(), 1u);
  // The named fields point at the same buffers that lookup by tensor name returns; an unknown name
  // gives null.
  EXPECT_EQ(out->layer_weights[0].kv_b, out->buffer("0.self_attn.kv_b_proj.weight"));
  EXPECT_EQ(out->final_norm, out->buffer("final_norm.weight"));
  EXPECT_EQ(out->buffer("nothing"), nullptr);
  // One item a tensor, each with its conversion and the bytes it derives.
  const std::vector<DflyTensorSpec> specs = dfly_tensor_specs(out->config);
  ASSERT_EQ(plan.items().size(), specs.size());
  ASSERT_EQ(specs.size(), 27u);
  // Items stand in the order of the specs, and the content checks further down rely on this by
  // using one index for both. Output bytes follow the conversion: the 2048 BF16 values of the
  // final norm are 4096 bytes in the file and 8192 as F32.
  for (size_t i = 0; i < specs.size(); ++i) {
    const core::CopyItem& item = plan.items()[i];
    EXPECT_EQ(item.destination_device, 1);
    EXPECT_EQ(item.device_destination, reinterpret_cast<uint64_t>(out->buffer(specs[i].name)));
    EXPECT_EQ(item.output_bytes, core::LoadPlan::output_bytes(item.conversion, item.length)) << specs[i].name;
  }

  // The loader fills the buffers: the F32 norm is the BF16 value widened, kv_b copied as is.
  pack::WeightLoaderPtr loader = pack::WeightLoader::create(1);
  ASSERT_TRUE(pack::load_weights(*loader, plan, error)) << error;
  const auto section = p->file.section("dfly");
  std::vector<uint8_t> raw;
  ASSERT_TRUE(section.read_all(raw, error)) << error;
  // Item offsets count from the start of the file while raw holds just the section, so the
  // section's own offset is taken off.
  const auto source = [&](size_t i) { return raw.data() + (plan.items()[i].source_offset - section.offset); };
  for (size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].name == "final_norm.weight") {
      std::vector<float> got(2048);
      cudaSetDevice(1);
      ASSERT_EQ(cudaMemcpy(got.data(), out->final_norm, 2048 * 4, cudaMemcpyDeviceToHost), cudaSuccess);
      for (int k = 0; k < 2048; ++k) {
        uint16_t h;
        std::memcpy(&h, source(i) + 2 * k, 2);
        // BF16 is the upper half of an F32, so widening is a shift: 0x3f80 becomes 0x3f800000,
        // which is 1.0. No rounding occurs, hence the exact comparison.
        const uint32_t bits = static_cast<uint32_t>(h) << 16;
        float want;
        std::memcpy(&want, &bits, 4);
        ASSERT_EQ(got[k], want) << k;
      }
    }
    if (specs[i].name == "0.self_attn.kv_b_proj.weight") {
      std::vector<uint8_t> got(plan.items()[i].length);
      cudaSetDevice(1);
      ASSERT_EQ(cudaMemcpy(got.data(), out->layer_weights[0].kv_b, got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
      EXPECT_EQ(std::memcmp(got.data(), source(i), got.size()), 0);
    }
  }
  cudaSetDevice(0);

  // The head screen from a Q8_0 head on the card, as the screen's own packer makes it.
  const uint64_t head_bytes = 512ull * 64 * 34;
  std::vector<uint8_t> head(head_bytes);
  // The product repeats every 256 bytes; adding i >> 9 shifts the pattern every 512 bytes, so
  // blocks differ along the head.
  for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  // Here row counts blocks, 32768 of them. Byte 1 is the high byte of the little-endian scale, and
  // 0x1c gives exponent 7, so each scale lies between 2^-8 and 2^-7 whatever the low byte holds.
  for (size_t row = 0; row < 512 * 64; ++row) head[row * 34 + 1] = 0x1c;  // finite float16 scales
  void* d_head = nullptr;
  void* d_want = nullptr;
  cudaSetDevice(1);
  ASSERT_EQ(cudaMalloc(&d_head, head_bytes), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_want, out->head_screen_bytes), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_head, head.data(), head_bytes, cudaMemcpyHostToDevice), cudaSuccess);
  cudaSetDevice(0);
  std::string screen_error;
  EXPECT_FALSE(out->pack_head_screen(nullptr, screen_error));
  EXPECT_EQ(screen_error, "the drafter has no head to screen");
  // The head is lent to the drafter: the test allocated it and frees it itself.
  out->lm_head = d_head;
  ASSERT_TRUE(out->pack_head_screen(nullptr, screen_error)) << screen_error;
  cudaGetDevice(&device);
  EXPECT_EQ(device, 0);
  cudaSetDevice(1);
  kernels::q80_screen_pack(d_head, 2048, 512, d_want, nullptr, false);
  // Packing may still be running on the card when the call returns, so wait before reading the
  // result.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<uint8_t> got(out->head_screen_bytes), want(out->head_screen_bytes);
  ASSERT_EQ(cudaMemcpy(got.data(), out->head_screen, got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(want.data(), d_want, want.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(got, want);
  // Both test buffers must go before the final comparison, since they count against the same
  // card's free memory.
  cudaFree(d_head);
  cudaFree(d_want);
  cudaSetDevice(0);
  // The destructor gives every buffer back on the drafter's card.
  out.reset();
  EXPECT_EQ(free_on(1), before);
}

}  // namespace
}  // namespace trevik::models::hy4flash
