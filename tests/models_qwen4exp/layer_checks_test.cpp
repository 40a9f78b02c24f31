// The layer tensor checks on a small geometry, the layer tensor name and the one-shot loop's
// buffer release.
#include "models/qwen4exp/serve/layer_checks.h"

#include <gtest/gtest.h>

#include "hostcuda/testing.h"

namespace trevik::test {
namespace {

using models::qwen4exp::block_tensor_name;
using models::qwen4exp::check_layer;
using models::qwen4exp::check_layer_tensors;
using models::qwen4exp::NativeSessionBuffers;
using models::qwen4exp::StateGeometry;

// The geometry the layer tests start from. With an interval of 2, layers 1 and 3 are attention
// layers and layers 0 and 2 are GDN layers, so four layers show both kinds twice. The expected
// texts below hold sizes worked out from these figures, so changing one here means changing those
// texts too.
StateGeometry small_geometry() {
  StateGeometry g;
  g.hidden = 64;
  g.layers = 4;
  g.attn_interval = 2;
  g.ssm_state = 8;
  g.ssm_groups = 2;
  g.ssm_heads = 4;
  g.conv_kernel = 4;
  // The literals repeat the ssm fields above: (ssm_heads 4 + 2 * ssm_groups 2) * ssm_state 8 = 64
  // channels, and the value width is ssm_heads 4 * ssm_state 8 = 32. A new head, group or state
  // count must be carried into both by hand.
  g.conv_channels = (4 + 2 * 2) * 8;
  g.value_width = 4 * 8;
  g.heads = 2;
  g.kv_heads = 1;
  g.head_dim = 16;
  g.idx_heads = 2;
  g.idx_dim = 8;
  g.hc_count = 2;
  g.hc_rank = 4;
  g.experts = 8;
  g.expert_ffn = 32;
  return g;
}

// Adds or replaces a two-dimensional entry. Form and bytes keep the defaults of DenseTensor, since
// the tests set those for vectors alone.
void matrix(pack::DenseTensors& t, const std::string& name, int64_t ne0, int64_t ne1) {
  pack::DenseTensor d;
  d.ne0 = ne0;
  d.ne1 = ne1;
  d.elements = ne0 * ne1;
  t.entries[name] = d;
}
// Adds or replaces a one-dimensional entry whose byte count follows its form: 2 bytes an element
// for form 1, 4 otherwise. So 128 elements take 256 B in form 1 and 512 B in form 2.
void vector(pack::DenseTensors& t, const std::string& name, int64_t n, int32_t form) {
  pack::DenseTensor d;
  d.ne0 = n;
  d.ne1 = 1;
  d.elements = n;
  d.form = form;
  d.bytes = static_cast<uint64_t>(n) * (form == 1 ? 2 : 4);
  t.entries[name] = d;
}

// Every tensor a model of this geometry needs; `dense_ffn` adds the plain FFN.
pack::DenseTensors complete(const StateGeometry& g, bool routed) {
  // The caller keeps `routed` in step with g.experts: the flag picks which FFN tensors are
  // written, while the router's width comes from g.experts.
  pack::DenseTensors t;
  const int64_t h = g.hidden, hc = g.hc_count, rk = g.hc_rank, f = g.expert_ffn;
  for (int64_t l = 0; l < g.layers; ++l) {
    auto n = [&](const char* s) { return block_tensor_name(l, s); };
    for (const char* p : {"hc_attn_", "hc_ffn_"}) {
      // The joined name is a temporary that lives until the end of the whole call, so the pointer
      // from c_str() stays valid while n builds its own string.
      matrix(t, n((std::string(p) + "down.weight").c_str()), h * hc, rk);
      matrix(t, n((std::string(p) + "up.weight").c_str()), rk, h * hc);
      matrix(t, n((std::string(p) + "inject.weight").c_str()), h * hc, hc);
      // The norm covers all the streams at once: 64 * 2 = 128 elements, 512 B in form 2, the size
      // the 16-bit norm case expects.
      vector(t, n((std::string(p) + "norm.weight").c_str()), h * hc, 2);
    }
    // Either the router and shared expert or the plain FFN is written, never both, so a model
    // built for one rule lacks the tensors of the other.
    if (routed) {
      matrix(t, n("ffn_gate_inp.weight"), h, g.experts);
      matrix(t, n("ffn_gate_shexp.weight"), h, f);
      matrix(t, n("ffn_up_shexp.weight"), h, f);
      matrix(t, n("ffn_down_shexp.weight"), f, h);
      vector(t, n("ffn_gate_inp_shexp.weight"), h, 1);
    } else {
      matrix(t, n("ffn_gate.weight"), h, f);
      matrix(t, n("ffn_up.weight"), h, f);
      matrix(t, n("ffn_down.weight"), f, h);
    }
    if (g.attention_layer(l)) {
      // The query width is 16 * 2 * 2 = 64, the figure the ne1 case names; keys and values, with
      // one head, are 16 wide.
      matrix(t, n("attn_q.weight"), h, g.head_dim * g.heads * 2);
      matrix(t, n("attn_k.weight"), h, g.head_dim * g.kv_heads);
      matrix(t, n("attn_v.weight"), h, g.head_dim * g.kv_heads);
      matrix(t, n("attn_output.weight"), g.head_dim * g.heads, h);
      matrix(t, n("indexer.q_proj.weight"), h, g.idx_dim * g.idx_heads);
      matrix(t, n("indexer.k_proj.weight"), h, g.idx_dim);
      vector(t, n("attn_q_norm.weight"), g.head_dim, 2);
      vector(t, n("attn_k_norm.weight"), g.head_dim, 2);
      vector(t, n("indexer.q_norm.weight"), g.idx_dim, 2);
      vector(t, n("indexer.k_norm.weight"), g.idx_dim, 2);
    } else {
      matrix(t, n("attn_qkv.weight"), h, g.conv_channels);
      matrix(t, n("attn_gate.weight"), h, g.value_width);
      matrix(t, n("ssm_out.weight"), g.value_width, h);
      matrix(t, n("ssm_conv1d.weight"), g.conv_kernel, g.conv_channels);
      matrix(t, n("ssm_alpha.weight"), h, g.ssm_heads);
      matrix(t, n("ssm_beta.weight"), h, g.ssm_heads);
      vector(t, n("ssm_a"), g.ssm_heads, 2);
      vector(t, n("ssm_dt.bias"), g.ssm_heads, 2);
      vector(t, n("ssm_norm.weight"), g.ssm_state, 2);
    }
  }
  return t;
}

TEST(LayerChecks, BlockTensorName) {
  EXPECT_EQ(block_tensor_name(0, "ssm_a"), "blk.0.ssm_a");
  EXPECT_EQ(block_tensor_name(47, "attn_q.weight"), "blk.47.attn_q.weight");
}

TEST(LayerChecks, CompleteModelsPass) {
  const StateGeometry g = small_geometry();
  std::string error;
  EXPECT_TRUE(check_layer_tensors(complete(g, true), g, error)) << error;
  // Both sides change together: the geometry loses its experts and the tensors get the plain FFN.
  StateGeometry dense = g;
  dense.experts = 0;
  EXPECT_TRUE(check_layer_tensors(complete(dense, false), dense, error)) << error;
}

// One change to a complete routed model and the text it must give.
TEST(LayerChecks, RefusalsNameLayerTensorAndField) {
  const StateGeometry g = small_geometry();
  struct Case {
    const char* what;
    // A plain function pointer, so the changes below must be lambdas without captures.
    void (*change)(pack::DenseTensors&);
    const char* text;
  };
  // Each case damages one thing and leaves the entry's other fields as they were. The ne0 case,
  // for one, keeps elements at 64 * 32, so the text has to come from ne0 itself.
  const Case cases[] = {
      {"GDN layer 0 without ssm_a", [](pack::DenseTensors& t) { t.entries.erase("blk.0.ssm_a"); },
       "layer 0: missing blk.0.ssm_a"},
      {"attention layer without indexer key", [](pack::DenseTensors& t) { t.entries.erase("blk.3.indexer.k_proj.weight"); },
       "layer 3: missing blk.3.indexer.k_proj.weight"},
      {"ne0", [](pack::DenseTensors& t) { t.entries["blk.2.attn_gate.weight"].ne0 = 63; },
       "layer 2: blk.2.attn_gate.weight ne0 is 63, the kernels require 64"},
      {"ne1", [](pack::DenseTensors& t) { t.entries["blk.1.attn_q.weight"].ne1 = 32; },
       "layer 1: blk.1.attn_q.weight ne1 is 32, the kernels require 64"},
      {"elements", [](pack::DenseTensors& t) { t.entries["blk.1.attn_k_norm.weight"].elements = 8; },
       "layer 1: blk.1.attn_k_norm.weight elements is 8, the kernels require 16"},
      {"16-bit norm", [](pack::DenseTensors& t) {
         auto& e = t.entries["blk.0.hc_attn_norm.weight"];
         // Form and bytes are set together, as vector() would give them, so the entry is
         // consistent in itself and just the wrong form for the kernels.
         e.form = 1;
         e.bytes = 256;
       },
       "layer 0: blk.0.hc_attn_norm.weight is engine form 1 (256 B), the kernels read it as form 2 (512 B)"},
      {"32-bit shared gate", [](pack::DenseTensors& t) {
         auto& e = t.entries["blk.2.ffn_gate_inp_shexp.weight"];
         e.form = 2;
         e.bytes = 256;
       },
       "layer 2: blk.2.ffn_gate_inp_shexp.weight is engine form 2 (256 B), the kernels read it as form 1 (128 B)"},
      // The first failing layer is the one reported.
      {"two layers", [](pack::DenseTensors& t) {
         // Layer 3 is damaged first, so the order of the edits cannot be what puts layer 1 in the
         // text.
         t.entries.erase("blk.3.attn_v.weight");
         t.entries.erase("blk.1.hc_ffn_up.weight");
       },
       "layer 1: missing blk.1.hc_ffn_up.weight"},
  };
  for (const Case& c : cases) {
    // A fresh model for each case, or the earlier damage would stay and a lower layer could hide
    // the one under test.
    pack::DenseTensors t = complete(g, true);
    c.change(t);
    std::string error;
    EXPECT_FALSE(check_layer_tensors(t, g, error)) << c.what;
    EXPECT_EQ(error, c.text) << c.what;
  }
}

TEST(LayerChecks, ExpertRuleDecidesWhichFfnTensorsAreLookedAt) {
  StateGeometry g = small_geometry();
  std::string error;
  // Routed: the plain FFN is never looked at, so its absence (and a wrong shape) is fine.
  pack::DenseTensors routed = complete(g, true);
  matrix(routed, "blk.0.ffn_gate.weight", 1, 1);
  EXPECT_TRUE(check_layer(routed, g, 0, error)) << error;
  // Without routed experts the plain FFN is required on every layer, the router and shared
  // expert are not.
  g.experts = 0;
  pack::DenseTensors dense = complete(g, false);
  EXPECT_TRUE(check_layer(dense, g, 1, error)) << error;
  // Layer 1 is an attention layer, so this also shows that the plain FFN is required there and not
  // just on GDN layers.
  dense.entries.erase("blk.1.ffn_gate.weight");
  EXPECT_FALSE(check_layer(dense, g, 1, error));
  EXPECT_EQ(error, "layer 1: missing blk.1.ffn_gate.weight");
  // A routed model's tensors do not satisfy the dense one.
  EXPECT_FALSE(check_layer(complete(small_geometry(), true), g, 0, error));
  EXPECT_EQ(error, "layer 0: missing blk.0.ffn_gate.weight");
}

TEST(LayerChecks, AttentionLayerNeverLooksForGdnTensors) {
  const StateGeometry g = small_geometry();
  pack::DenseTensors t = complete(g, true);
  // Guards the premise: if complete() wrote GDN tensors here, the pass below would prove nothing.
  ASSERT_EQ(t.entries.count("blk.1.ssm_a"), 0u);
  std::string error;
  EXPECT_TRUE(check_layer(t, g, 1, error)) << error;
}

TEST(LayerChecks, SplitCountAgainstTheGeometry) {
  // A negative interval (the geometry's reader refuses it) marks no layer as attention, while
  // the geometry's own count is layers / interval.
  StateGeometry g = small_geometry();
  g.attn_interval = -2;
  pack::DenseTensors t;
  std::string error;
  // Layers then need only what a GDN layer needs: make all four GDN-complete.
  StateGeometry all_gdn = small_geometry();
  // An interval far beyond the four layers makes complete() write GDN tensors for each of them.
  // The layers then pass one by one, and what is left to fail is the count.
  all_gdn.attn_interval = 1000;
  t = complete(all_gdn, true);
  EXPECT_FALSE(check_layer_tensors(t, g, error));
  // The geometry's figures are 4 / -2 = -2 attention layers and 4 - (-2) = 6 others.
  EXPECT_EQ(error, "layer split is 0 QSA / 4 GDN, the geometry says -2 / 6");
  g.attn_interval = 0;
  EXPECT_FALSE(check_layer_tensors(t, g, error));
  // For an interval of 0 the geometry's count is -1, which leaves 4 - (-1) = 5. The tensors need
  // no rebuilding, as no layer counts as attention here either.
  EXPECT_EQ(error, "layer split is 0 QSA / 4 GDN, the geometry says -1 / 5");
}

TEST(LayerChecks, SessionBuffersReleaseEverything) {
  NativeSessionBuffers b;
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 256), cudaSuccess);
  b.allocations = {d};
  // The loops bind by reference so that the handles land in the buffers themselves; copies would
  // leave release() nothing to free.
  for (void*& p : b.staging) ASSERT_EQ(cudaMallocHost(&p, 64), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&b.spare, 64), cudaSuccess);
  for (auto& r : b.records) ASSERT_EQ(cudaMallocHost(&r.pinned, 64), cudaSuccess);
  for (auto& s : b.streams) ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  for (auto& e : b.events) ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  b.tokens = {1, 2};
  b.logits = {0.5f};
  b.note = "x";
  size_t free_before = 0, total = 0, free_after = 0;
  // Read while everything is still held, so that the device block given back by release() shows as
  // a rise in free memory.
  ASSERT_EQ(cudaMemGetInfo(&free_before, &total), cudaSuccess);
  b.release();
  ASSERT_EQ(cudaMemGetInfo(&free_after, &total), cudaSuccess);
  EXPECT_GT(free_after, free_before);
  EXPECT_TRUE(b.allocations.empty());
  for (void* p : b.staging) EXPECT_EQ(p, nullptr);
  EXPECT_EQ(b.spare, nullptr);
  for (auto& r : b.records) EXPECT_EQ(r.pinned, nullptr);
  for (auto s : b.streams) EXPECT_EQ(s, nullptr);
  for (auto e : b.events) EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(b.tokens.empty() && b.logits.empty() && b.note.empty());
  b.release();  // twice is harmless
  // A second free or destroy of an old handle would leave an error here, so release() has to clear
  // each handle it gives back.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace trevik::test
