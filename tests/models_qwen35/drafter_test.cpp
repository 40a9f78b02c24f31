/*
 * Checks how a pack's block drafter is read, in three stages: its shape keys, its tensors, and a
 * whole load with the session's buffers. The refusal tests start from one small pack description,
 * change a key or a tensor and compare the full error text. The shape test calls the shape reader
 * directly on an opened pack, while DrafterRead first loads the main tensors and then reads the
 * drafter on top of them. The last test goes through plan and finish_load, in that order, and
 * looks at the model and its session.
 */
#include <gtest/gtest.h>

#include <functional>

#include "dense/session.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "models/qwen35/config_reader.h"
#include "models/qwen35/loaded.h"
#include "pack/load_plan.h"
#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/support/emulated_cards.h"

namespace trevik::models::qwen35 {
namespace {

namespace pg = tools::packgen;
using test::qwen35_pack_spec;
using test::Qwen35Shape;

// Every refused shape gives this same text, so only the case name in a failure tells which limit
// was involved.
const std::string kRefused = "qwen35: the pack's block drafter has a shape the engine does not run";

Qwen35Shape drafter_shape() {
  Qwen35Shape s;
  s.block_drafter = true;
  return s;
}

// Writes a 32-bit unsigned key under the drafter's prefix. Keys of another type, such as the
// target_layers array, go through test::set_key directly.
void key(pg::PackSpec& s, const std::string& name, uint32_t v) {
  test::set_key(s, "qwen35.dflash." + name, pg::kv_u32(v));
}

class Qwen35Drafter : public ::testing::Test {
 protected:
  test::ProductScope products;
  test::PackFolder folder;
  // The emulated cards for the test, the device caches reset on the way in and out.
  trevik::testing_support::ScopedCards cards_{"sm120:4g"};
};

TEST_F(Qwen35Drafter, ShapesTheEngineRuns) {
  struct Case {
    const char* what;
    std::function<void(pg::PackSpec&)> change;
    bool ok;
  };
  // Several limits are tested from both sides: a block size of 2 passes while 1 and 17 fail, a top
  // k of 64 passes while 0 and 65 fail, and eight heads per KV head pass while nine fail.
  const Case cases[] = {
      {"the test drafter", [](pg::PackSpec&) {}, true},
      {"block size 1", [](pg::PackSpec& s) { key(s, "block_size", 1); }, false},
      {"block size 17", [](pg::PackSpec& s) { key(s, "block_size", 17); }, false},
      {"block size 2", [](pg::PackSpec& s) { key(s, "block_size", 2); }, true},
      {"top k 0", [](pg::PackSpec& s) { key(s, "selector_top_k", 0); }, false},
      {"top k 65", [](pg::PackSpec& s) { key(s, "selector_top_k", 65); }, false},
      {"top k 64", [](pg::PackSpec& s) { key(s, "selector_top_k", 64); }, true},
      {"head 64", [](pg::PackSpec& s) { key(s, "attention.key_length", 64); }, false},
      {"nine heads per KV head", [](pg::PackSpec& s) { key(s, "attention.head_count", 9); }, false},
      {"eight heads per KV head", [](pg::PackSpec& s) { key(s, "attention.head_count", 8); }, true},
      {"a target past the layers",
       [](pg::PackSpec& s) {
         // The model is read as having 1 layer, so 0 is the only valid target and 1 is the first
         // index past the end.
         test::set_key(s, "qwen35.dflash.target_layers",
                       pg::kv_array(pack::gguf_type::INT32, {pg::kv_i32(1)}));
       },
       false},
      {"no targets",
       [](pg::PackSpec& s) {
         test::set_key(s, "qwen35.dflash.target_layers", pg::kv_array(pack::gguf_type::INT32, {}));
       },
       false},
      {"conv kernel 4", [](pg::PackSpec& s) { key(s, "conv_kernel", 4); }, false},
      {"conv kernel 2 without groups", [](pg::PackSpec& s) { key(s, "conv_kernel", 2); }, false},
      {"groups that do not divide the width",
       [](pg::PackSpec& s) {
         // The kernel is set to 2 first because a group count matters only with a convolution. 256
         // divided by 3 leaves 1, so the groups are refused; the convolution test passes with the
         // same kernel and 4 groups.
         key(s, "conv_kernel", 2);
         key(s, "conv_group", 3);
       },
       false},
      {"no drafter layers", [](pg::PackSpec& s) { key(s, "block_count", 0); }, false},
      {"no selector rank", [](pg::PackSpec& s) { key(s, "selector_rank", 0); }, false},
      {"selector rank 48", [](pg::PackSpec& s) { key(s, "selector_rank", 48); }, false},
      {"selector rank 1056", [](pg::PackSpec& s) { key(s, "selector_rank", 1056); }, false},
      {"no window", [](pg::PackSpec& s) { key(s, "sliding_window", 0); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    pg::PackSpec spec = qwen35_pack_spec(drafter_shape());
    c.change(spec);
    // Each case gets a file name of its own, so no pack is written over an earlier one.
    auto gguf = folder.open(spec, "shape" + std::to_string(n++) + ".trevik");
    dense::BlockDrafterWeights d;
    std::string error;
    EXPECT_EQ(read_block_drafter_shape(*gguf, d, 256, 1, error), c.ok) << c.what;
    EXPECT_EQ(error, c.ok ? "" : kRefused) << c.what;
    // A refused drafter must stay marked absent, so that later code does not take a half-read
    // shape for a usable one.
    EXPECT_EQ(d.present, c.ok ? 1 : 0) << c.what;
    if (c.ok) {
      EXPECT_EQ(d.layers.size(), 1u);
      EXPECT_EQ(d.target_layers, std::vector<int32_t>{0});
    }
  }
}

// A drafter read after the main tensors, as the load driver reads it.
struct DrafterRead {
  test::PackWeights w;
  dense::BlockDrafterWeights d;
  bool ok = false;
  explicit DrafterRead(const pg::PackSpec& spec) : w(spec, 2) {
    // The vocabulary size is set by hand before the drafter is read, and the error is cleared, so
    // that the text compared afterwards comes from the drafter's read alone.
    w.loaded.facts.vocab = 512;
    w.error.clear();
    ok = w.loaded.read_block_drafter(*w.gguf, d, 256, 1, w.error);
  }
};

TEST_F(Qwen35Drafter, TensorsAndTheirRefusals) {
  {
    DrafterRead r(qwen35_pack_spec(drafter_shape()));
    ASSERT_TRUE(r.ok) << r.w.error;
    EXPECT_EQ(r.d.present, 1);
    ASSERT_EQ(r.d.fc.size(), 1u);
    EXPECT_EQ(r.d.fc[0].rows, 256);
    ASSERT_EQ(r.d.layers.size(), 1u);
    EXPECT_EQ(r.d.layers[0].attn_q.rows, 256);
    EXPECT_EQ(r.d.layers[0].attn_k.rows, 128);
    EXPECT_EQ(r.d.layers[0].ffn_down.cols, 256);
    // Without a convolution the branch's matrix keeps type -1, the mark of an absent one.
    EXPECT_EQ(r.d.layers[0].attn_conv.type, -1);
    EXPECT_NE(r.d.selector_pred, nullptr);
    // The selector's scales are optional: a pack without them loads and leaves the pointer null.
    EXPECT_EQ(r.d.unary_scale, nullptr);
  }
  Qwen35Shape scales = drafter_shape();
  scales.selector_scales = true;
  {
    DrafterRead r(qwen35_pack_spec(scales));
    ASSERT_TRUE(r.ok) << r.w.error;
    EXPECT_NE(r.d.unary_scale, nullptr);
    EXPECT_NE(r.d.corr_scale, nullptr);
  }
  struct Case {
    const char* what;
    Qwen35Shape shape;
    std::function<void(pg::PackSpec&)> change;
    std::string want;
  };
  // The changes are made to the finished pack description, so a dropped or resized tensor is the
  // only difference from a pack that loads. The two scale tensors go together: with unary_scale
  // present, a missing corr_scale is an error.
  const Case cases[] = {
      {"no feed-forward width", drafter_shape(), [](pg::PackSpec& s) { key(s, "feed_forward_length", 0); },
       "qwen35: the pack's block drafter has an invalid feed_forward_length"},
      {"a missing fc", drafter_shape(), [](pg::PackSpec& s) { test::drop_tensor(s, "dflash.fc.0.weight"); },
       "qwen35: the pack has no dflash.fc.0.weight"},
      {"a missing layer norm", drafter_shape(),
       [](pg::PackSpec& s) { test::drop_tensor(s, "dflash.blk.0.attn_q_norm.weight"); },
       "qwen35: the pack has no dflash.blk.0.attn_q_norm.weight"},
      {"a short selector", drafter_shape(),
       [](pg::PackSpec& s) {
         test::find_tensor(s, "dflash.selector.pred")->shape = {256, 32};
       },
       "qwen35: dflash.selector.pred is not the expected type and size"},
      {"unary scales without corrections", scales,
       [](pg::PackSpec& s) { test::drop_tensor(s, "dflash.selector.corr_scale"); },
       "qwen35: the pack has no dflash.selector.corr_scale"},
      {"scales one value short", scales,
       [](pg::PackSpec& s) { test::find_tensor(s, "dflash.selector.unary_scale")->shape = {14}; },
       "qwen35: dflash.selector.unary_scale is not the expected type and size"},
  };
  for (const Case& c : cases) {
    pg::PackSpec spec = qwen35_pack_spec(c.shape);
    c.change(spec);
    DrafterRead r(spec);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.w.error, c.want) << c.what;
  }
}

TEST_F(Qwen35Drafter, ConvolutionBranch) {
  pg::PackSpec spec = qwen35_pack_spec(drafter_shape());
  // A kernel of 2 turns the branch on, and the pack must then carry a base and a weight for both
  // the attention and the feed-forward side, which the two loops add.
  key(spec, "conv_kernel", 2);
  key(spec, "conv_group", 4);
  for (const char* n : {"attn_conv.base", "ffn_conv.base"}) {
    pg::TensorSpec t;
    t.name = std::string("dflash.blk.0.") + n;
    t.shape = {1024};
    t.fill = pg::Fill::zero;
    spec.tensors.push_back(t);
  }
  for (const char* n : {"attn_conv.weight", "ffn_conv.weight"}) {
    pg::TensorSpec t;
    t.name = std::string("dflash.blk.0.") + n;
    // Type 8 is Q8_0 in GGUF.
    t.type = 8;
    t.shape = {256, 256};  // 4 x 256 / 4 rows of the width
    t.fill = pg::Fill::zero;
    spec.tensors.push_back(t);
  }
  DrafterRead r(spec);
  ASSERT_TRUE(r.ok) << r.w.error;
  EXPECT_EQ(r.d.layers[0].attn_conv.rows, 256);
  EXPECT_NE(r.d.layers[0].ffn_conv_base, nullptr);
}

TEST_F(Qwen35Drafter, LoadsWithItsSessionBuffers) {
  model::LoadRequest request;
  request.files = {folder.write(qwen35_pack_spec(drafter_shape()))};
  request.max_context = 32;  // the drafter's window of 64 is clamped to the context
  request.slots = 1;
  request.kv_pool = 1;
  request.use_drafter = true;
  request.spec = 16;
  Loaded loaded;
  core::LoadPlan plan;
  model::SessionList sessions;
  testing::internal::CaptureStderr();
  model::Result r = loaded.plan(request, plan, sessions);
  // finish_load runs only after a successful plan, so r keeps the message of the first step that
  // failed.
  if (r.ok()) r = loaded.finish_load(request, sessions);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.code, 0) << r.message;
  const dense::Model& m = *loaded.model;
  EXPECT_EQ(m.settings.drafter, 2);
  EXPECT_EQ(m.weights.block_drafter.present, 1);
  // The pack asks for 64 but the context holds 32, and the smaller number wins.
  EXPECT_EQ(m.weights.block_drafter.sliding_window, 32);
  EXPECT_NE(m.dec.bd_attn_partials, nullptr);
  const dense::SessionCard& card = *dense::session_card(*sessions[0]);
  // The clamped window of 32 plus 256 more gives 288 rows; an unclamped window would give 320.
  EXPECT_EQ(card.block_ctx_rows, 32 + 256);
  ASSERT_EQ(card.block_k.size(), 1u);
  EXPECT_NE(card.verify_out, nullptr);
  EXPECT_NE(card.mtp_tok, nullptr);
  EXPECT_TRUE(sessions[0]->drafting());
  // qwen35moe runs only the MTP head.
  Qwen35Shape moe = drafter_shape();
  moe.moe = true;
  request.files = {folder.write(qwen35_pack_spec(moe), "moe.trevik")};
  Loaded other;
  // The first load's session is dropped here, so card must not be read after this line.
  sessions.clear();
  testing::internal::CaptureStderr();
  r = other.plan(request, plan, sessions);
  testing::internal::GetCapturedStderr();
  // The refusal already comes from plan, so finish_load is not called for this pack.
  EXPECT_EQ(r.message, "qwen35moe: one card and the pack's MTP drafter only");
}

}  // namespace
}  // namespace trevik::models::qwen35
