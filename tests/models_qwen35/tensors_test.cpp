/*
 * Tests how a Loaded turns a pack's tensors into device memory. A pack is built from a small
 * shape, altered where a case needs it, and opened through Reading, which fills the tensor table
 * and usually reserves a weight block. The tests then call the readers, which carve space from the
 * current card's block and queue copies in main_plan, and they compare addresses, sizes and exact
 * error texts. The order matters: table first, block next, layers last. The cards are emulated,
 * and a short string sets their number and size.
 */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <functional>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "models/qwen35/config_reader.h"
#include "models/qwen35/loaded.h"
#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/support/emulated_cards.h"

namespace trevik::models::qwen35 {
namespace {

namespace pg = tools::packgen;
using test::qwen35_pack_spec;
using test::Qwen35Shape;

// Reads the current card, so two readings can be compared only while the same card is selected.
size_t free_bytes() {
  size_t free = 0, total = 0;
  EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  return free;
}

// A pack read into a Loaded's tensor table with a weight block for every layer on card 0.
struct Reading {
  test::PackFolder folder;
  std::unique_ptr<pack::GgufFile> gguf;
  Loaded loaded;
  dense::Config config;
  std::string error;

  // With reserve false the block is left to the test, for cases where reserving must fail or where
  // the experts are placed first. A failed reservation marks the test as failed but does not stop
  // it, and the text stays in error.
  explicit Reading(const pg::PackSpec& spec, bool reserve = true) {
    gguf = folder.open(spec);
    loaded.read_tensor_table(*gguf);
    std::string ignored;
    config = read_config(*gguf, ignored);  // the readers do not apply the geometry rules
    dense::ModelSettings settings;
    if (reserve) {
      EXPECT_TRUE(loaded.reserve_block(*gguf, settings, 0, config.n_layer, error)) << error;
    }
  }
};

// Two cards let a test select card 1 and check that blocks are kept per card. Tests that need a
// nearly full card replace this set in their first lines.
class Qwen35Tensors : public ::testing::Test {
 protected:
  // The emulated cards for the test, the device caches reset on the way in and out.
  trevik::testing_support::ScopedCards cards_{"sm120:2g,sm120:2g"};
};

// Decides which tensors belong to a part that holds the layers from first up to, but not
// including, end. For 8 to 16, blk.8 is in and blk.16 is out.
TEST_F(Qwen35Tensors, TensorInPart) {
  dense::ModelSettings none, mtp, block;
  // The drafter value selects which extra tensors count: 1 brings in the mtp names and 2 the
  // dflash names. Neither setting admits the other's, and the default admits no mtp tensor.
  mtp.drafter = 1;
  block.drafter = 2;
  struct Case {
    const char* name;
    const dense::ModelSettings* settings;
    int first, end;
    bool want;
  };
  // Tensors outside the layers, such as output.weight, go with the part that starts at layer 0, so
  // no second part loads them again. The token embedding is in no part tested here. A bare "blk."
  // with no number still matches the range 0 to 1, and the cut-off name "outpu" matches nothing.
  const Case cases[] = {
      {"blk.12.attn_norm.weight", &none, 8, 16, true},
      {"blk.12.attn_norm.weight", &none, 0, 8, false},
      {"blk.8.ffn_up.weight", &none, 8, 16, true},
      {"blk.16.ffn_up.weight", &none, 8, 16, false},
      {"output.weight", &none, 0, 8, true},
      {"output.weight", &none, 8, 16, false},
      {"output_norm.weight", &none, 0, 8, true},
      {"outpu", &none, 0, 8, false},
      {"mtp.fc.weight", &mtp, 0, 8, true},
      {"mtp.fc.weight", &none, 0, 8, false},
      {"mtp.fc.weight", &mtp, 8, 16, false},
      {"dflash.fc.0.weight", &block, 0, 8, true},
      {"dflash.fc.0.weight", &mtp, 0, 8, false},
      {"token_embd.weight", &mtp, 0, 8, false},
      {"blk.", &none, 0, 1, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tensor_in_part(c.name, *c.settings, c.first, c.end), c.want) << c.name;
}

// Carving moves a used mark forward in steps of 256 bytes, so two one-byte requests leave used at
// 512. A refused request must change neither the mark nor the count, or later tensors would lose
// room that was reserved for them.
TEST_F(Qwen35Tensors, BlocksCarve256AlignedAndRefuseWhatDoesNotFit) {
  Reading r(qwen35_pack_spec(Qwen35Shape{}));
  const WeightBlock& block = r.loaded.weight_blocks.at(0);
  ASSERT_NE(block.base, nullptr);
  void* one = r.loaded.block_alloc(1, "one byte", r.error);
  void* next = r.loaded.block_alloc(1, "another", r.error);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(static_cast<char*>(next) - static_cast<char*>(one), 256);
  EXPECT_EQ(r.loaded.block_allocs, 2);
  // Asking for the whole capacity fails because 512 bytes are already taken. The message names the
  // tensor and the card.
  EXPECT_EQ(r.loaded.block_alloc(block.capacity, "blk.0.big.weight", r.error), nullptr);
  EXPECT_EQ(r.error, "qwen35: blk.0.big.weight does not fit the weights' block on CUDA0");
  EXPECT_EQ(block.used, 512u);
  EXPECT_EQ(r.loaded.block_allocs, 2);

  // Card 1 has no block yet; then its own block never moves card 0's.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(r.loaded.block_alloc(16, "blk.0.x", r.error), nullptr);
  EXPECT_EQ(r.error, "qwen35: blk.0.x does not fit the weights' block on CUDA1");
  dense::ModelSettings settings;
  // Both reserving and carving act on the current card, so this block goes to card 1 although the
  // call names no card. The 16 bytes carved next take one step of 256.
  ASSERT_TRUE(r.loaded.reserve_block(*r.gguf, settings, 0, 1, r.error)) << r.error;
  EXPECT_NE(r.loaded.block_alloc(16, "blk.0.x", r.error), nullptr);
  EXPECT_EQ(r.loaded.weight_blocks.at(1).used, 256u);
  EXPECT_EQ(r.loaded.weight_blocks.at(0).used, 512u);
  // The selected card is state of the thread and outlives this block of code, so card 0 is
  // selected again before the Reading is destroyed.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// The reservation must add up the same tensors, with the same rounding, as the readers later
// carve. Reading both layers, the head and the output norm has to end with used equal to capacity:
// less means wasted memory, and a block that is too small would make a reader fail.
TEST_F(Qwen35Tensors, AReservedBlockHoldsEveryTensorOfItsRange) {
  Qwen35Shape shape;
  shape.layers = 2;
  Reading r(qwen35_pack_spec(shape));
  dense::Weights weights;
  weights.layers.resize(2);
  for (int32_t i = 0; i < 2; ++i)
    ASSERT_TRUE(r.loaded.read_layer(*r.gguf, r.config, i, weights.layers[i], r.error)) << r.error;
  // The head has 512 rows of 256 values here. The expected size is passed in by the caller and the
  // tensor is checked against it.
  ASSERT_TRUE(r.loaded.load_linear(*r.gguf, "output", 512, 256, weights.output, r.error)) << r.error;
  const pack::TensorInfo* norm = r.loaded.find_tensor("output_norm.weight", 0, 256, r.error);
  ASSERT_NE(norm, nullptr);
  ASSERT_NE(r.loaded.place_tensor(*r.gguf, *norm, r.error), nullptr) << r.error;
  const WeightBlock& block = r.loaded.weight_blocks.at(0);
  EXPECT_EQ(block.used, block.capacity);
  // Every queued copy lands inside the block, at the address the reader returned.
  const dense::Layer& y = weights.layers[1];
  bool found = false;
  for (const core::CopyItem& item : r.loaded.main_plan.items())
    if (item.device_destination == reinterpret_cast<uint64_t>(y.attn_q.data)) {
      found = true;
      // Q8_0 packs 32 values into 34 bytes, so 512 x 256 values take 16 x 34 x 256 = 139,264
      // bytes. There is no padding in the copy; rounding affects only where the next tensor
      // starts.
      EXPECT_EQ(item.length, 512u / 32 * 34 * 256);
      EXPECT_EQ(item.source_offset, r.loaded.tensors.at("blk.1.attn_q.weight").offset);
    }
  EXPECT_TRUE(found);
  // Kind 1 is an attending layer. Its attn_q has 512 rows, twice the width, because the gate half
  // is stored with it. The matrices of the other kind keep type -1, which marks them as not
  // loaded.
  EXPECT_EQ(y.kind, 1);
  EXPECT_EQ(y.attn_q.rows, 512);
  EXPECT_EQ(y.attn_q.cols, 256);
  EXPECT_EQ(y.attn_q.type, 8);
  EXPECT_EQ(y.attn_qkv.type, -1);
}

// The fixture's cards are replaced by one with 1 MiB left, and the caches are reset afterwards so
// that nothing remembered about the old cards is used.
TEST_F(Qwen35Tensors, ReserveFailsWithoutRoom) {
  hostcuda::configure_cards("sm120:512m:reserved=511m");
  trevik::platform::reset_device_caches();
  Qwen35Shape shape;
  shape.layers = 3;  // 1.8 MB of weights against 1 MiB free
  // Reserving inside Reading would report the expected failure as an error, so it is turned off
  // and done by hand below.
  Reading r(qwen35_pack_spec(shape), false);
  dense::ModelSettings settings;
  EXPECT_FALSE(r.loaded.reserve_block(*r.gguf, settings, 0, 3, r.error));
  // The size is cut to whole MiB: about 1.8 MB is 1.7 MiB and prints as 1. A failed reservation
  // must leave no entry in weight_blocks, since carving looks a card's block up there.
  EXPECT_EQ(r.error, "qwen35: out of device memory for 1 MiB of weights on CUDA0");
  EXPECT_TRUE(r.loaded.weight_blocks.empty());
}

// An empty result means the type and shape are accepted. The rules depend on the type: 45 needs
// rows in 128s and columns in 64s, so 96 rows fail, and so do 200 columns (3 x 64 + 8). Type 44
// needs only columns in 256s, so 5 rows of 512 pass and 300 columns fail. Type 40 is refused even
// at 128 x 64, with advice to convert the pack again.
TEST_F(Qwen35Tensors, LinearTypeRules) {
  struct Case {
    int32_t type;
    int64_t rows, cols;
    std::string want;
  };
  const Case cases[] = {
      {8, 3, 32, ""},
      {45, 128, 64, ""},
      {45, 96, 64,
       "qwen35: m.weight: NVFP4_PLANES of 96 x 64 (planes need rows in 128s and 64-value groups)"},
      {45, 128, 200,
       "qwen35: m.weight: NVFP4_PLANES of 128 x 200 (planes need rows in 128s and 64-value groups)"},
      {44, 5, 512, ""},
      {44, 5, 300, "qwen35: m.weight: F8_E4M3 rows of 300 values (the kernels read multiples of 256)"},
      {40, 128, 64,
       "qwen35: m.weight is NVFP4 in ggml blocks, from a pack older than NVFP4_PLANES: re-convert the pack "
       "(tools/convert/convert.py --checkpoint, docs/model-file.md)"},
      {30, 1, 1, "qwen35: m.weight is BF16; the dense kernels read Q8_0, NVFP4_PLANES and F8_E4M3"},
      {1, 1, 1, "qwen35: m.weight is F16; the dense kernels read Q8_0, NVFP4_PLANES and F8_E4M3"},
  };
  for (const Case& c : cases) EXPECT_EQ(linear_type_error("m", c.type, c.rows, c.cols), c.want) << c.type;
}

// Each case damages one good two-layer pack and expects one exact message. Where two tensors are
// missing, the message still names a single one, and the expected text fixes which.
TEST_F(Qwen35Tensors, ReaderMessages) {
  struct Case {
    const char* what;
    std::function<void(pg::PackSpec&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"attn_q without its gate half",
       [](pg::PackSpec& s) {
         // Half the values are gone, so the size check catches this one before the shape is looked
         // at.
         test::find_tensor(s, "blk.0.attn_q.weight")->shape = {256, 256};
       },
       "qwen35: blk.0.attn_q.weight is not the expected type and size"},
      {"rows and columns swapped",
       [](pg::PackSpec& s) {
         // 512 x 256 holds as many values as the right 256 x 512, so the size check passes and
         // only the shape check can tell them apart.
         test::find_tensor(s, "blk.0.attn_q.weight")->shape = {512, 256};
       },
       "qwen35: blk.0.attn_q.weight has the wrong shape"},
      {"a missing matrix", [](pg::PackSpec& s) { test::drop_tensor(s, "blk.0.attn_k.weight"); },
       "qwen35: the pack has no blk.0.attn_k.weight"},
      {"a BF16 matrix", [](pg::PackSpec& s) { test::find_tensor(s, "blk.0.ffn_up.weight")->type = 30; },
       "qwen35: blk.0.ffn_up.weight is BF16; the dense kernels read Q8_0, NVFP4_PLANES and F8_E4M3"},
      {"a norm of the wrong type",
       [](pg::PackSpec& s) { test::find_tensor(s, "blk.0.attn_q_norm.weight")->type = 30; },
       "qwen35: blk.0.attn_q_norm.weight is not the expected type and size"},
      {"both layer norms missing",
       [](pg::PackSpec& s) {
         test::drop_tensor(s, "blk.0.attn_norm.weight");
         test::drop_tensor(s, "blk.0.post_attention_norm.weight");
       },
       "qwen35: the pack has no blk.0.post_attention_norm.weight"},
      {"an F8 matrix without its scale",
       [](pg::PackSpec& s) { test::find_tensor(s, "blk.0.ffn_up.weight")->type = 44; },
       "qwen35: the pack has no blk.0.ffn_up.scale"},
      {"a GDN layer without ssm_a", [](pg::PackSpec& s) { test::drop_tensor(s, "blk.1.ssm_a"); },
       "qwen35: the pack has no blk.1.ssm_a"},
      {"a GDN layer without ssm_a and ssm_norm",
       [](pg::PackSpec& s) {
         test::drop_tensor(s, "blk.1.ssm_a");
         test::drop_tensor(s, "blk.1.ssm_norm.weight");
       },
       "qwen35: the pack has no blk.1.ssm_norm.weight"},
      {"a GDN layer without alpha and beta",
       [](pg::PackSpec& s) {
         test::drop_tensor(s, "blk.1.ssm_alpha.weight");
         test::drop_tensor(s, "blk.1.ssm_beta.weight");
       },
       "qwen35: the pack has no blk.1.ssm_beta.weight"},
      {"a GDN layer without beta", [](pg::PackSpec& s) { test::drop_tensor(s, "blk.1.ssm_beta.weight"); },
       "qwen35: the pack has no blk.1.ssm_beta.weight"},
  };
  for (const Case& c : cases) {
    // Layer 0 attends (interval 2 with the first layer forced), layer 1 is a GDN layer.
    Qwen35Shape shape;
    shape.layers = 2;
    shape.interval = 1;
    shape.d_state = 16;
    shape.groups = 2;
    shape.dt_rank = 4;
    pg::PackSpec spec = qwen35_pack_spec(shape);
    Qwen35Shape gdn = shape;
    gdn.interval = 2;
    gdn.layers = 1;
    // Swap layer 1's tensors for a GDN layer's.
    pg::PackSpec gdn_spec = qwen35_pack_spec(gdn);
    // The old layer 1 must go before the new one is added, otherwise the pack would hold tensors
    // of both kinds under the same prefix.
    spec.tensors.erase(std::remove_if(spec.tensors.begin(), spec.tensors.end(),
                                      [](const pg::TensorSpec& t) { return t.name.rfind("blk.1.", 0) == 0; }),
                       spec.tensors.end());
    for (pg::TensorSpec t : gdn_spec.tensors)
      if (t.name.rfind("blk.0.", 0) == 0) {
        // Dropping the six characters of "blk.0." and adding the new prefix turns blk.0.ssm_a into
        // blk.1.ssm_a.
        t.name = "blk.1." + t.name.substr(6);
        spec.tensors.push_back(t);
      }
    test::set_key(spec, "qwen35.attention.recurrent_layers",
                  pg::kv_array(pack::gguf_type::INT32, {pg::kv_i32(0), pg::kv_i32(1)}));
    // The damage comes last, because several cases drop blk.1.ssm tensors that exist only after
    // the swap. The block is still reserved without complaint for these packs, so the refusal
    // comes from read_layer.
    c.change(spec);
    Reading r(spec);
    // The key marks recurrent layers with 1, while layer_kinds uses 1 for attending layers. The
    // flags {0, 1} therefore become the kinds {1, 0}.
    ASSERT_EQ(r.config.layer_kinds, (std::vector<int32_t>{1, 0})) << c.what;
    dense::Layer layers[2];
    bool ok = true;
    // Reading stops at the first layer that fails, so the error is that layer's and a later one
    // cannot overwrite it.
    for (int32_t i = 0; i < 2 && ok; ++i) ok = r.loaded.read_layer(*r.gguf, r.config, i, layers[i], r.error);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(r.error, c.want) << c.what;
  }
}

// With an interval of 2 and one layer, layer 0 is a GDN layer. It fills the qkv, gate and ssm
// fields and leaves attn_q at type -1, the reverse of an attending layer. The expected qkv row
// count is 16 x 8 = 128.
TEST_F(Qwen35Tensors, GdnLayerTensors) {
  Qwen35Shape shape;
  shape.layers = 1;
  shape.interval = 2;
  shape.d_state = 16;
  shape.groups = 2;
  shape.dt_rank = 4;
  Reading r(qwen35_pack_spec(shape));
  dense::Layer y;
  ASSERT_TRUE(r.loaded.read_layer(*r.gguf, r.config, 0, y, r.error)) << r.error;
  EXPECT_EQ(y.kind, 0);
  EXPECT_EQ(y.attn_qkv.rows, 16 * (4 + 4));
  EXPECT_EQ(y.attn_gate.rows, 64);
  EXPECT_EQ(y.ssm_out.cols, 64);
  EXPECT_EQ(y.attn_q.type, -1);
  // Alpha then beta in one carving: beta's copy lands right after alpha's bytes.
  const uint64_t alpha_bytes = 4 * 256 * 2;
  bool beta_found = false;
  for (const core::CopyItem& item : r.loaded.main_plan.items())
    if (item.device_destination == reinterpret_cast<uint64_t>(y.ssm_alpha_beta) + alpha_bytes)
      beta_found = true;
  EXPECT_TRUE(beta_found);
  EXPECT_NE(y.ssm_conv1d, nullptr);
}

// An F8 matrix needs a scale tensor beside it, and its length decides which field is set. With 512
// values, one for each row of the head, row_scale is set; with one value, scale is set. The other
// pointer stays null, so code that uses the matrix can tell the two forms apart.
TEST_F(Qwen35Tensors, F8MatricesAndTheirScales) {
  pg::PackSpec spec = qwen35_pack_spec(Qwen35Shape{});
  test::find_tensor(spec, "output.weight")->type = 44;
  pg::TensorSpec scale;
  scale.name = "output.scale";
  scale.type = 0;
  scale.shape = {512};
  scale.fill = pg::Fill::zero;
  spec.tensors.push_back(scale);
  test::find_tensor(spec, "blk.0.ffn_up.weight")->type = 44;
  // The same spec object is changed and added again. This works because push_back stored a copy of
  // the head's scale.
  scale.name = "blk.0.ffn_up.scale";
  scale.shape = {1};
  spec.tensors.push_back(scale);
  Reading r(spec);
  dense::Linear out;
  ASSERT_TRUE(r.loaded.load_linear(*r.gguf, "output", 512, 256, out, r.error)) << r.error;
  EXPECT_NE(out.row_scale, nullptr);
  EXPECT_EQ(out.scale, nullptr);
  dense::Linear up;
  ASSERT_TRUE(r.loaded.load_linear(*r.gguf, "blk.0.ffn_up", 256, 256, up, r.error)) << r.error;
  EXPECT_NE(up.scale, nullptr);
  EXPECT_EQ(up.row_scale, nullptr);

  // A one-value scale of the head gives the single scale.
  pg::PackSpec one = qwen35_pack_spec(Qwen35Shape{});
  test::find_tensor(one, "output.weight")->type = 44;
  scale.name = "output.scale";
  scale.shape = {1};
  one.tensors.push_back(scale);
  Reading s(one);
  dense::Linear head;
  ASSERT_TRUE(s.loaded.load_linear(*s.gguf, "output", 512, 256, head, s.error)) << s.error;
  EXPECT_NE(head.scale, nullptr);
  EXPECT_EQ(head.row_scale, nullptr);
}

// The experts live in a block of their own, apart from the weight block, with the layers one after
// the other. The pack's byte count must match what the model needs exactly.
TEST_F(Qwen35Tensors, RoutedExpertsBlock) {
  Qwen35Shape shape;
  shape.moe = true;
  shape.layers = 2;
  // 27,648 + 16 = 27,664 bytes is just over 192 steps of 144, so it rounds up to 193 steps, or
  // 27,792. Four of them make 111,168 bytes a layer.
  const uint64_t layer = 4 * 27792;  // four experts of 27,648 bytes and a 16-byte tail, in steps of 144
  {
    Reading r(qwen35_pack_spec(shape), false);
    ASSERT_TRUE(r.loaded.place_experts(r.gguf->path, r.config, false, r.error)) << r.error;
    EXPECT_EQ(r.loaded.expert_layer_bytes, layer);
    EXPECT_EQ(r.loaded.queued_bytes, 2 * layer);
    ASSERT_TRUE(r.loaded.reserve_block(*r.gguf, dense::ModelSettings{}, 0, 2, r.error));
    dense::Layer y;
    ASSERT_TRUE(r.loaded.read_layer(*r.gguf, r.config, 1, y, r.error)) << r.error;
    // Layer 1 starts one layer's bytes into the block. A wrong stride would make it read layer 0's
    // experts.
    EXPECT_EQ(static_cast<char*>(y.experts_base) - static_cast<char*>(r.loaded.experts_block),
              static_cast<ptrdiff_t>(layer));
    EXPECT_NE(y.router, nullptr);
    EXPECT_EQ(y.ffn_up.rows, 256);
  }
  {
    // One byte short, 222,335 against 222,336, is enough to be refused. Free memory must be
    // unchanged, so a refusal leaves no allocation behind.
    shape.experts_bytes_delta = -1;
    Reading r(qwen35_pack_spec(shape), false);
    const size_t before = free_bytes();
    EXPECT_FALSE(r.loaded.place_experts(r.gguf->path, r.config, false, r.error));
    EXPECT_EQ(r.error, "qwen35moe: the pack's experts are " + std::to_string(2 * layer - 1) +
                           " bytes (0 for the drafter's), the model needs " + std::to_string(2 * layer) +
                           " (" + std::to_string(layer) + ")");
    EXPECT_EQ(free_bytes(), before);
    EXPECT_EQ(r.loaded.experts_block, nullptr);
  }
  {
    // The drafter's experts count only with the MTP head in use.
    shape.experts_bytes_delta = 0;
    pg::PackSpec spec = qwen35_pack_spec(shape);
    // A drafter section of 100 bytes has the wrong size for this model. It is ignored while the
    // third argument is false and refused once it is true.
    spec.sections.emplace_back("mtp/experts", std::vector<uint8_t>(100, 0));
    Reading r(spec, false);
    EXPECT_TRUE(r.loaded.place_experts(r.gguf->path, r.config, false, r.error)) << r.error;
    Reading m(spec, false);
    EXPECT_FALSE(m.loaded.place_experts(m.gguf->path, m.config, true, m.error));
    EXPECT_NE(m.error.find("(100 for the drafter's)"), std::string::npos) << m.error;
  }
}

// With both router matrices gone the message names the shared expert's one, and router must stay
// null rather than point at a half-read router.
TEST_F(Qwen35Tensors, RouterMessages) {
  Qwen35Shape shape;
  shape.moe = true;
  pg::PackSpec spec = qwen35_pack_spec(shape);
  test::drop_tensor(spec, "blk.0.ffn_gate_inp.weight");
  test::drop_tensor(spec, "blk.0.ffn_gate_inp_shexp.weight");
  Reading r(spec);
  dense::Layer y;
  EXPECT_FALSE(r.loaded.read_layer(*r.gguf, r.config, 0, y, r.error));
  EXPECT_EQ(r.error, "qwen35: the pack has no blk.0.ffn_gate_inp_shexp.weight");
  EXPECT_EQ(y.router, nullptr);
}

// Loaded answers these questions from the request and config it points to, so the test needs no
// pack and no device memory.
TEST_F(Qwen35Tensors, PeerCardOperations) {
  Loaded loaded;
  model::LoadRequest request;
  request.gpus.cards.resize(3);
  request.gpus.cards[1].free_vram = 536870912ull;
  request.gpus.cards[2].free_vram = 3ull << 30;
  dense::Config config;
  config.n_layer = 64;
  loaded.request_seen = &request;
  loaded.config_seen = &config;
  // 512 MiB is held back on a card: one with just that much free has room 0, and one with 3 GiB
  // has 2.5 GiB, which is 5 x 2^29 bytes.
  EXPECT_EQ(loaded.card_room(1), 0);
  EXPECT_EQ(loaded.card_room(2), static_cast<int64_t>(5ull << 29));
  model::PeerNeed need = loaded.peer_need();
  EXPECT_EQ(need.kind, 0);
  EXPECT_EQ(need.layers, 64);
  EXPECT_EQ(need.first_layers, 44);
  // Loaded holds a pointer to the config, so the change is seen without setting it again. With 64
  // layers first_layers is 44, and with 16 it is 0, never below.
  config.n_layer = 16;
  need = loaded.peer_need();
  EXPECT_EQ(need.layers, 16);
  EXPECT_EQ(need.first_layers, 0);
  model::PeerPlacement placement;
  // The second entry belongs to card 1, and its value becomes the first layer that the peer card
  // takes.
  placement.prompt_first = {0, 40};
  std::string error;
  EXPECT_TRUE(loaded.peer_place(placement, error));
  EXPECT_EQ(loaded.peer_first_layer, 40);
  EXPECT_EQ(loaded.card_text(-1), "");
  EXPECT_EQ(loaded.card_text(0), "every layer and its cells");
  EXPECT_EQ(loaded.main_text(), "every layer and its cells");
  // The request and config are destroyed before loaded, as they were declared after it. Clearing
  // the pointers keeps its destructor from seeing dead objects.
  loaded.request_seen = nullptr;
  loaded.config_seen = nullptr;
}

// Card 0 has plenty of room and card 1 has 1 MiB, so the main block succeeds and only the copy of
// the prompt layers fails. The card's label is put in front of the reservation's own message.
TEST_F(Qwen35Tensors, PeerCardWithoutRoomForThePromptLayers) {
  hostcuda::configure_cards("sm120:2g,sm120:512m:reserved=511m");
  trevik::platform::reset_device_caches();
  Qwen35Shape shape;
  shape.layers = 3;
  Reading r(qwen35_pack_spec(shape));
  model::GpuCards cards;
  cards.mode = core::kGpuModePeer;
  cards.cards.resize(2);
  cards.cards[1].cuda = 1;
  cards.cards[1].label = "GPU 1 (test card)";
  EXPECT_FALSE(r.loaded.place_prompt_layers(*r.gguf, r.config, cards, r.error));
  EXPECT_EQ(r.error,
            "gpu-mode peer: GPU 1 (test card) has no room for the prompt layers: qwen35: out of device "
            "memory for 1 "
            "MiB of weights on CUDA1");
  // After the failure the split must read as unused, with device -1, and card 0 must be selected
  // again. Later reservations would otherwise go to the peer card.
  EXPECT_EQ(r.loaded.prompt_split.device, -1);
  int device = -1;
  cudaGetDevice(&device);
  EXPECT_EQ(device, 0);
}

}  // namespace
}  // namespace trevik::models::qwen35
