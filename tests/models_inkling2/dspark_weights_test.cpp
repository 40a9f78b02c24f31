// The DSpark drafter's weights: every refusal of its loader (layout, target visits, a missing or
// mistyped tensor) leaving the holder as it was, the planned items of a good pack, the load-plan
// estimates, and the finish at start through the shared driver (softmaxed fuse weights, the
// recurrent weight's split, NVFP4 products in place of the Q8_0 rows, the screens, the lines).
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "kernels/quantize/quantize.h"
#include "model/loaded_model.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/dspark_weights.h"
#include "models/inkling2/kernels/dspark.h"
#include "models/inkling2/model.h"
#include "pack/load_conversions.h"
#include "platform/file.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::inkling2 {
namespace {

namespace pg = tools::packgen;
using test::Inkling2PackSpec;

class WeightsTestSession : public model::ModelSession {
 public:
  model::Result decode_window(const model::DecodeRequest&) override { return {2, "test session"}; }
  model::Result prefill_chunk(const model::PrefillRequest&) override { return {2, "test session"}; }
};

// The suite shares one temporary directory. Every call of write puts a new pack in it under a name
// taken from count_, so a test that writes several packs never overwrites one it has already read.
class DsparkWeightsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tree_ = new test::TempTree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  // Writes the pack with the named tensors random and `retyped` in place of the tensors of its names.
  static std::string write(const Inkling2PackSpec& s, const std::vector<std::string>& random = {},
                           const std::vector<pg::TensorSpec>& retyped = {}) {
    const std::string path = tree_->path("d" + std::to_string(count_++) + ".trevik");
    pg::PackSpec spec = test::inkling2_pack_spec(s);
    // The random fill is applied before the replacement, so a tensor named in both lists ends up
    // exactly as its `retyped` entry, fill included. A name that matches no tensor changes nothing
    // and raises no error, so a misspelt name leaves the pack as it was.
    for (pg::TensorSpec& t : spec.tensors) {
      for (const std::string& name : random)
        if (t.name == name) t.fill = pg::Fill::random;
      for (const pg::TensorSpec& r : retyped)
        if (t.name == r.name) t = r;
    }
    std::string error;
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. The path
    // is returned even when the write failed; callers that read the pack back assert on that
    // themselves.
    EXPECT_TRUE(pg::write_pack(spec, path, error)) << error;
    return path;
  }
  static Inkling2PackSpec drafter_pack() {
    Inkling2PackSpec s;
    s.dspark_drafter = true;
    return s;
  }
  static test::TempTree* tree_;
  static int count_;
};
test::TempTree* DsparkWeightsTest::tree_ = nullptr;
int DsparkWeightsTest::count_ = 0;

// Builds a replacement tensor for write. `type` is the pack's raw type number: the cases below
// pass 0 for f32 and 30 for bf16. The fill keeps its default.
pg::TensorSpec weights_tensor(const std::string& name, uint32_t type, std::vector<uint64_t> shape) {
  pg::TensorSpec t;
  t.name = name;
  t.type = type;
  t.shape = std::move(shape);
  return t;
}

// Breaks a loadable drafter pack in one way per case and expects code 2, the exact message, and a
// holder that still owns the same object. Each pack must still be readable, so that the refusal
// comes from the drafter's loader and not from the pack reader.
TEST_F(DsparkWeightsTest, RefusalsLeaveTheHolderAsItWas) {
  testing_support::ScopedCards cards("5090");
  const std::string layout =
      "inkling2: the drafter: a DSpark layout this engine does not run (3 layers of 24 query and 8 key/value heads "
      "of 128, a block of 8, a rank-256 Markov head, 4 target features)";
  const std::string order = "inkling2: the drafter: its target visits are not in order within the target's visits";
  const std::string last = "inkling2: the drafter: its last target is not the target's final normed state";
  const std::string df2_layout =
      "inkling2: dflash2 drafter: a DFlash 2 layout this engine does not run (width 2304, 1..8 layers of 32 query "
      "and 8 KV heads of 128, block 8, 2-tap group-16 convs, rank-256 top-16 selector, 4 target features)";
  // `edit` changes the spec before the pack's tensors are generated, while `retyped` swaps
  // finished tensor entries afterwards. The empty default of `retyped` lets cases that need no
  // swap leave it out.
  struct Case {
    const char* what;
    std::function<void(Inkling2PackSpec&)> edit;
    std::string message;
    std::vector<pg::TensorSpec> retyped = {};
  };
  // The target cases are variations of the accepted list 1, 3, 4, 6. A list of 1, 3, 4, 5 rises
  // properly, so it passes the order check and is refused for its last entry. In the tensor cases
  // the sizes miss by one: 589,823 values in place of 2304 x 256 = 589,824, and 127 in place of
  // 128.
  const Case cases[] = {
      {"4 layers", [](Inkling2PackSpec& s) { s.keys.emplace_back("dspark.block_count", pg::kv_u32(4)); }, layout},
      {"width 1000", [](Inkling2PackSpec& s) { s.keys.emplace_back("dspark.feed_forward_length", pg::kv_u32(1000)); },
       layout},
      {"no window", [](Inkling2PackSpec& s) { s.keys.emplace_back("dspark.sliding_window", pg::kv_u32(0)); }, layout},
      {"two flags",
       [](Inkling2PackSpec& s) {
         s.keys.emplace_back("dspark.sliding_window_pattern", pg::kv_array(7, {pg::kv_bool(true), pg::kv_bool(false)}));
       },
       layout},
      {"falling", [](Inkling2PackSpec& s) { s.dspark_targets = {1, 4, 3, 6}; }, order},
      {"equal", [](Inkling2PackSpec& s) { s.dspark_targets = {1, 3, 3, 6}; }, order},
      {"past the visits", [](Inkling2PackSpec& s) { s.dspark_targets = {1, 3, 6, 6}; }, order},
      {"negative", [](Inkling2PackSpec& s) { s.dspark_targets = {-1, 3, 4, 6}; }, order},
      {"last short", [](Inkling2PackSpec& s) { s.dspark_targets = {1, 3, 4, 5}; }, last},
      {"missing",
       [](Inkling2PackSpec& s) { s.drop_tensors.push_back("dspark.blk.1.attn_v_ctx.weight"); },
       "inkling2: the drafter: dspark.blk.1.attn_v_ctx.weight is missing"},
      {"bf16 stored as f32", [](Inkling2PackSpec&) {},
       "inkling2: the drafter: dspark.markov.out.weight has another type or size",
       {weights_tensor("dspark.markov.out.weight", 0, {256, 2304})}},
      {"one element fewer", [](Inkling2PackSpec&) {},
       "inkling2: the drafter: dspark.blk.0.ffn_up.weight has another type or size",
       {weights_tensor("dspark.blk.0.ffn_up.weight", 30, {2304 * 256 - 1})}},
      {"short norm", [](Inkling2PackSpec&) {},
       "inkling2: the drafter: dspark.blk.2.attn_k_ctx_norm.weight has another type or size",
       {weights_tensor("dspark.blk.2.attn_k_ctx_norm.weight", 0, {127})}},
      // A pack with both drafters takes the DFlash 2 path (the test pack's DFlash 2 keys are two).
      {"both drafters", [](Inkling2PackSpec& s) { s.dflash2 = true; }, df2_layout},
  };
  for (const Case& c : cases) {
    // The checks on the result do not stop the loop, so the trace is what tells which case a
    // failure belongs to.
    SCOPED_TRACE(c.what);
    Inkling2PackSpec s = drafter_pack();
    c.edit(s);
    const std::string path = write(s, {}, c.retyped);
    InklingPack pack;
    std::string error;
    ASSERT_TRUE(InklingPack::read(path, pack, error)) << error;
    core::LoadPlan plan;
    // The holder starts with an object rather than null; otherwise a loader that reset it before
    // refusing would look the same as one that left it alone. `before` is only compared, never
    // dereferenced.
    auto held = std::make_unique<DsparkWeights>();
    DsparkWeights* before = held.get();
    const model::Result r = DsparkWeights::load(pack, plan, plan.file_index(path), 0, held);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(held.get(), before);
  }
}

// Loads the same base pack without and with the drafter. The first pass shows that a pack with no
// drafter is a success that does nothing, not a refusal.
TEST_F(DsparkWeightsTest, GoodPackPlansEveryTensor) {
  testing_support::ScopedCards cards("5090");
  for (bool with_drafter : {false, true}) {
    SCOPED_TRACE(with_drafter);
    Inkling2PackSpec s;
    s.dspark_drafter = with_drafter;
    const std::string path = write(s);
    InklingPack pack;
    std::string error;
    ASSERT_TRUE(InklingPack::read(path, pack, error)) << error;
    core::LoadPlan plan;
    auto held = std::make_unique<DsparkWeights>();
    DsparkWeights* before = held.get();
    // The capture is closed before the result is asserted, so a failed load cannot leave stderr
    // captured for later tests.
    testing::internal::CaptureStderr();
    const model::Result r = DsparkWeights::load(pack, plan, plan.file_index(path), 0, held);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.code, 0) << r.message;
    if (!with_drafter) {
      // No drafter keys: nothing is created, nothing planned.
      EXPECT_EQ(held.get(), before);
      EXPECT_EQ(plan.total_output_bytes(), 0u);
      continue;
    }
    ASSERT_NE(held.get(), before);
    const DsparkWeights& w = *held;
    EXPECT_EQ(w.layers.size(), 3u);
    EXPECT_TRUE(w.layers[0].windowed);
    EXPECT_FALSE(w.layers[1].windowed);
    EXPECT_EQ(w.target_visits, (std::vector<int32_t>{1, 3, 4, 6}));
    EXPECT_EQ(w.n_vocab, 512);
    EXPECT_FLOAT_EQ(w.logit_softcap, 30.0f);
    // The nine BF16 products of a layer arrive as Q8_0 (34 bytes per 32 values), everything else
    // as it is stored; the token rows go to host memory.
    const uint64_t W = 2304, F = 256, V = 512;
    // Nine products: two of 3072 x 2304 (24 heads of 128), four of 1024 x 2304 (8 heads of 128)
    // and three of 256 x 2304. That is 25,362,432 values, or 26,947,584 bytes at 34 per 32 values,
    // plus 29,184 bytes of float norms.
    const uint64_t per_layer = (3072 * W * 2 + 1024 * W * 4 + F * W * 3) / 32 * 34 + (3 * W + 3 * 128) * 4;
    // Floats take four bytes and BF16 values two: 40,000 + 9,306,112 bytes. With the three layers
    // the plan comes to 90,276,416 bytes.
    const uint64_t globals = (16 + 3 * W + 768 + W) * 4 + (V * 256 + 768 * 5120 + W * 256) * 2;
    EXPECT_EQ(plan.total_output_bytes(), 3 * per_layer + globals);
    // Device bytes: the planned ones but the host rows, the scale planes, the product scales, the
    // recurrent parts, the screen bias and the two screens.
    const uint64_t extra = 3 * (2 * 147456 + 28) + 768 * 512 * 2 + 2 * 768 * W * 2 + V * 4 +
                           dspark_screen_bytes(2304, V) + dspark_screen_bytes(256, V);
    // The recurrent weight counts twice here, whole in `globals` and again as its three parts in
    // `extra`, because the split needs both at once. The 28 bytes are seven float scales a layer,
    // one per product slot. The sum is 99,175,060 bytes, about 0.092 GiB, which the log shows as
    // 0.09.
    EXPECT_EQ(w.device_bytes, 3 * per_layer + globals - V * 256 * 2 + extra);
    // The log names the first three targets only; the fourth, 6, is the final normed state and not
    // a visit. The token rows take 262,144 bytes, hence 0 MB.
    EXPECT_NE(log.find("drafter: DSpark, 3 layers reading target visits 1, 3, 4, 0.09 GiB"), std::string::npos) << log;
    EXPECT_NE(log.find("GiB on the GPU (NVFP4 block products, Q8_0 context projections, the screen's copies), 0 MB of "
                       "token rows in host memory"),
              std::string::npos)
        << log;
  }
}

// The DFlash 2 drafter's layout and target checks, each case one field off a good geometry.
TEST(Dflash2Check, LayoutAndTargets) {
  InklingGeometry good;
  good.width = 2304;
  good.n_vocab = 512;
  // Six visits are numbered 0 to 5, and target 6 stands for the final normed state after them.
  // That is why 0, 2, 5, 6 is accepted and 0, 2, 4, 5 is refused for its last entry.
  good.visits.resize(6);
  good.dflash2_block_count = 1;
  good.dflash2_block_size = 8;
  good.dflash2_head_count = 32;
  good.dflash2_head_count_kv = 8;
  good.dflash2_key_length = 128;
  good.dflash2_ff = 512;
  good.dflash2_sliding_window = 2048;
  good.dflash2_conv_kernel = 2;
  good.dflash2_conv_group = 16;
  good.dflash2_selector_rank = 256;
  good.dflash2_selector_top_k = 16;
  // The last id of a 512-token vocabulary; the case with 512 is the first value out of range.
  good.dflash2_mask_token = 511;
  good.dflash2_targets = {0, 2, 5, 6};
  // The unedited geometry has to pass, or a refusal below would not prove that the edited field
  // caused it.
  EXPECT_EQ(dflash2_check(good).code, 0);
  const std::string layout =
      "inkling2: dflash2 drafter: a DFlash 2 layout this engine does not run (width 2304, 1..8 layers of 32 query "
      "and 8 KV heads of 128, block 8, 2-tap group-16 convs, rank-256 top-16 selector, 4 target features)";
  const std::string order = "inkling2: dflash2 drafter: its target visits are not in order within the target's visits";
  const std::string last = "inkling2: dflash2 drafter: its last target is not the target's final normed state";
  struct Case {
    const char* what;
    std::function<void(InklingGeometry&)> edit;
    // A reference to one of the strings declared above, which outlive the array.
    const std::string& message;
  };
  const Case cases[] = {
      {"9 layers", [](InklingGeometry& g) { g.dflash2_block_count = 9; }, layout},
      {"no layer", [](InklingGeometry& g) { g.dflash2_block_count = 0; }, layout},
      {"block 16", [](InklingGeometry& g) { g.dflash2_block_size = 16; }, layout},
      {"ff 300", [](InklingGeometry& g) { g.dflash2_ff = 300; }, layout},
      {"ff 5000", [](InklingGeometry& g) { g.dflash2_ff = 5000; }, layout},
      {"3-tap", [](InklingGeometry& g) { g.dflash2_conv_kernel = 3; }, layout},
      {"top 8", [](InklingGeometry& g) { g.dflash2_selector_top_k = 8; }, layout},
      {"mask past the vocabulary", [](InklingGeometry& g) { g.dflash2_mask_token = 512; }, layout},
      {"three targets", [](InklingGeometry& g) { g.dflash2_targets = {0, 2, 6}; }, layout},
      {"falling", [](InklingGeometry& g) { g.dflash2_targets = {2, 0, 5, 6}; }, order},
      {"repeated", [](InklingGeometry& g) { g.dflash2_targets = {2, 2, 5, 6}; }, order},
      {"past the visits", [](InklingGeometry& g) { g.dflash2_targets = {0, 2, 6, 6}; }, order},
      {"last short", [](InklingGeometry& g) { g.dflash2_targets = {0, 2, 4, 5}; }, last},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so edits do not pile up.
    InklingGeometry g = good;
    c.edit(g);
    const model::Result r = dflash2_check(g);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, c.message);
  }
}

// Checks the estimates against sums written out by hand, changing one geometry step by step, so
// the order of the lines matters: each expectation depends on the pattern and flags set before it.
TEST(DsparkPlan, EstimatesOfTheSessionsDrafterMemory) {
  InklingGeometry g;
  g.has_dspark = true;
  g.dspark_sliding_window = 64;
  g.dspark_window_pattern = {true, false, true};
  // 311,328 and, per windowed layer, its window x 4,096 + 262,144.
  EXPECT_EQ(DrafterPlan{g}.fixed_bytes(), 311328u + 2 * (64 * 4096 + 262144));
  // One full-context layer: keys and values of 1,008 positions, each array rounded to the granule.
  EXPECT_EQ(DrafterPlan{g}.cache_bytes(1000, 2u << 20, false), 2u * (2u << 20));
  // With a granule of 4,096 the same array is exactly 504 granules, so no rounding shows.
  EXPECT_EQ(DrafterPlan{g}.cache_bytes(1000, 4096, false), 2u * 1008 * 2048);
  // With the last argument true, the main array halves to 1,008 x 1,024 = 1,032,192 bytes and a
  // second one of 32,768 bytes joins it, both whole granules.
  EXPECT_EQ(DrafterPlan{g}.cache_bytes(1000, 4096, true), 2u * (1032192 + 32768));
  g.dspark_window_pattern = {false, false, true};
  // Two full-context layers now, so four arrays. Zero positions still cost eight, and a granule of
  // 1 adds no rounding.
  EXPECT_EQ(DrafterPlan{g}.cache_bytes(0, 1, false), 4u * 8 * 2048);
  g.has_dflash2 = true;  // DFlash 2 has its own figures (Dflash2Plan)
  // has_dspark is still set here, so this also shows that DFlash 2 takes precedence when both
  // flags are on.
  EXPECT_EQ(DrafterPlan{g}.fixed_bytes(), 4096u);
  g.has_dflash2 = false;
  g.has_dspark = false;
  EXPECT_EQ(DrafterPlan{g}.fixed_bytes(), 0u);
  EXPECT_EQ(DrafterPlan{g}.cache_bytes(1000, 4096, true), 0u);
  // Eight is the floor: an argument of 4 is charged like 8, while 16 is charged in full.
  EXPECT_EQ(dspark_ring_bytes(4), 8u * 36864);
  EXPECT_EQ(dspark_ring_bytes(16), 16u * 36864);
}

// Reads a tensor's bytes as stored in the pack, before any load conversion, to serve as the
// reference for what the device holds. A failed read is recorded and the zero-filled buffer
// returned.
std::vector<uint8_t> read_pack_bytes(const std::string& path, const pack::TensorInfo& t) {
  std::vector<uint8_t> out(t.bytes);
  const int fd = platform::file_open_read(path);
  EXPECT_TRUE(platform::file_read_exact_at(fd, out.data(), t.bytes, t.offset));
  platform::file_close(fd);
  return out;
}

// cudaMemcpyDefault takes the direction from the pointers. The copy has finished when the call
// returns, so the vector can be compared at once.
std::vector<uint8_t> read_device(const void* p, uint64_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), p, n, cudaMemcpyDefault), cudaSuccess);
  return out;
}

// Runs a whole start through the adapter and compares device memory with values recomputed from
// the pack file. The tensors under test are random, since with a uniform fill a swapped row,
// column range or tensor could go unnoticed.
TEST_F(DsparkWeightsTest, FinishAtStartThroughTheDriver) {
  testing_support::ScopedCards cards("5090");
  const std::string path = write(drafter_pack(), {"dspark.fuse_weight", "dspark.markov.rnn.weight",
                                                  "dspark.blk.1.attn_v.weight", "dspark.blk.2.ffn_down.weight"});
  // session_factory returns a reference to shared state, so the old factory is kept and put back
  // right after the start, ahead of the first assertion that could leave the test early.
  SessionFactory saved = session_factory();
  session_factory() = [](InklingModel&, std::string&) -> std::unique_ptr<model::ModelSession> {
    return std::make_unique<WeightsTestSession>();
  };
  model::LoadRequest r;
  r.files = {path};
  r.max_context = 8192;
  r.slots = 1;
  r.spec = 8;
  r.gpus.cards.push_back(core::GpuCardEntry{});
  model::LoadedSessions loaded;
  testing::internal::CaptureStderr();
  const model::Result result = Adapter().start_model(r, loaded);
  const std::string log = testing::internal::GetCapturedStderr();
  session_factory() = saved;
  ASSERT_EQ(result.code, 0) << result.message << "\n" << log;
  // `loaded` owns the model, so this reference and the ones taken from it hold until the end of
  // the test.
  InklingModel& m = *dynamic_cast<InklingModel*>(loaded.model.get());
  ASSERT_TRUE(m.drafter);
  DsparkWeights& w = *m.drafter_weights;
  EXPECT_TRUE(w.finished);
  // The whole recurrent weight is gone after the finish; its three parts, checked below, take its
  // place.
  EXPECT_EQ(w.markov_rnn, nullptr);
  EXPECT_NE(log.find("drafter: compacted NVFP4 block products, reclaimed "), std::string::npos) << log;
  const InklingGeometry& g = m.pack.geometry;

  // Each row of four fuse weights became its softmax.
  std::vector<float> raw(16);
  std::memcpy(raw.data(), read_pack_bytes(path, g.tensors.at("dspark.fuse_weight")).data(), 64);
  std::vector<float> fuse(16);
  ASSERT_EQ(cudaMemcpy(fuse.data(), w.fuse_weights, 64, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int row = 0; row < 4; ++row) {
    double sum = 0;
    for (int i = 0; i < 4; ++i) sum += std::exp(static_cast<double>(raw[4 * row + i]));
    for (int i = 0; i < 4; ++i)  // float rounding of a value below 1
      EXPECT_NEAR(fuse[4 * row + i], std::exp(static_cast<double>(raw[4 * row + i])) / sum, 1e-6);
  }

  // The recurrent weight's columns 0-511, 512-2815 and 2816-5119 became its three parts.
  const std::vector<uint8_t> rnn = read_pack_bytes(path, g.tensors.at("dspark.markov.rnn.weight"));
  const std::vector<uint8_t> a = read_device(w.rnn_recurrent, 768 * 512 * 2);
  const std::vector<uint8_t> b = read_device(w.rnn_hidden, 768 * 2304 * 2);
  const std::vector<uint8_t> c = read_device(w.rnn_context, 768 * 2304 * 2);
  // First, middle and last row: a wrong row stride leaves row 0 correct but shows in the others.
  for (int row : {0, 377, 767}) {
    // A source row is 5120 x 2 = 10,240 bytes: 1,024 for the recurrent part, then 4,608 each for
    // hidden and context, which start at bytes 1,024 and 5,632.
    const uint8_t* src = rnn.data() + static_cast<size_t>(row) * 5120 * 2;
    EXPECT_EQ(std::memcmp(a.data() + row * 1024, src, 1024), 0) << row;
    EXPECT_EQ(std::memcmp(b.data() + row * 4608, src + 1024, 4608), 0) << row;
    EXPECT_EQ(std::memcmp(c.data() + row * 4608, src + 1024 + 4608, 4608), 0) << row;
  }

  // The value product of layer 1 and the down product of layer 2 hold the NVFP4 planes of their
  // own pack tensors (rounded to Q8_0 on the way), with their global scales in their slots.
  struct Product {
    // `slot` indexes both the layer's products and its product scales, so the planes and the scale
    // are checked as a pair.
    int layer, slot;
    const char* name;
    int64_t rows, cols;
  };
  for (const Product& p : {Product{1, 2, "dspark.blk.1.attn_v.weight", 1024, 2304},
                           Product{2, 6, "dspark.blk.2.ffn_down.weight", 2304, 256}}) {
    SCOPED_TRACE(p.name);
    const std::vector<uint8_t> bf = read_pack_bytes(path, g.tensors.at(p.name));
    std::vector<uint8_t> q8(static_cast<size_t>(p.rows * p.cols / 32 * 34));
    // The expected planes must start from the same Q8_0 rounding as the loader's; building them
    // straight from BF16 could give different codes.
    pack::convert_chunk(static_cast<uint8_t>(core::LoadConversion::bf16_to_q8_0), bf.data(), bf.size(), q8.data());
    void* q8_dev = nullptr;
    void* want = nullptr;
    float* scale = nullptr;
    // NVFP4 packs 64 values into 32 bytes of 4-bit codes and four one-byte block scales. The 1024
    // x 2304 product thus takes 36,864 x 36 = 1,327,104 bytes.
    const uint64_t planes = static_cast<uint64_t>(p.rows * p.cols / 64 * 36);
    ASSERT_EQ(cudaMalloc(&q8_dev, q8.size()), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&want, planes), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&scale, 4), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(q8_dev, q8.data(), q8.size(), cudaMemcpyHostToDevice), cudaSuccess);
    kernels::nvfp4p::from_q8(static_cast<const uint8_t*>(q8_dev), p.rows, p.cols, static_cast<uint8_t*>(want), scale,
                             nullptr);
    // Waits for the conversion before its output is read, and surfaces an error raised while it
    // ran.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const DsparkLayer& L = w.layers[static_cast<size_t>(p.layer)];
    // Compared byte for byte with no tolerance, as both sides come from the same conversion of the
    // same rows.
    EXPECT_EQ(read_device(L.products[p.slot], planes), read_device(want, planes));
    EXPECT_EQ(read_device(L.product_scales + p.slot, 4), read_device(scale, 4));
    cudaFree(q8_dev);
    cudaFree(want);
    cudaFree(scale);
  }
}

}  // namespace
}  // namespace trevik::models::inkling2
