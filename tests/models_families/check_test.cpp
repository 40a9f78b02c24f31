// Each family's pack check, its texts in the order the checks run, and its facts.
#include <gtest/gtest.h>

#include <functional>

#include "families_fixture.h"
#include "models/deepseek41/adapter.h"
#include "models/ernie55/adapter.h"
#include "models/gemma4/adapter.h"
#include "models/glm5next/adapter.h"
#include "models/hy4flash/adapter.h"
#include "models/inkling2/adapter.h"
#include "models/qwen4exp/adapter.h"
#include "models/qwen4exp/geometry.h"
#include "kernels/qsa/qsa_records.h"

namespace trevik::test {
namespace {

// Tests the pack checks by starting from a key set that passes, making one change, writing the
// result as a pack and comparing the returned text exactly. An empty text means that the pack is
// accepted. Since the whole text is compared, the cases also fix which problem is named when there
// are several. Other tests read the model facts from such packs and check how qwen4exp picks one
// of its built shapes. That choice is stored in an index shared with the kernels, so the test that
// sets it puts it back to 0.
struct CheckCase {
  const char* what;
  // Edits a copy of the complete keys in place; keep() leaves them alone for the case that must
  // pass.
  std::function<void(Keys&)> change;
  std::string want;
};

// Runs the cases against one adapter, each with its own pack file. A wrong text does not end the
// loop, so one run shows all the cases that fail.
void run_checks(const model::ModelAdapter& adapter, const Keys& complete,
                const std::vector<CheckCase>& cases) {
  PackFolder folder;
  int n = 0;
  for (const CheckCase& c : cases) {
    // A copy per case, so that changes do not add up from one case to the next.
    Keys keys = complete;
    c.change(keys);
    // The counter gives each pack its own name, check0.trevik, check1.trevik and so on, so no case
    // writes over the file of another.
    auto gguf = folder.open(keys, "check" + std::to_string(n++) + ".trevik");
    EXPECT_EQ(adapter.check(*gguf), c.want) << adapter.name() << ": " << c.what;
  }
}

// Returns a change that removes a key. The key is captured by value because the closure outlives
// the argument, often a temporary string.
auto drop(const std::string& key) {
  return [key](Keys& k) { drop_key(k, key); };
}
// Leaves the key in place with the value 0. The required counts must refuse this with the same
// text as a missing key.
auto zero(const std::string& key) {
  return [key](Keys& k) { set_key(k, key, pg::kv_u32(0)); };
}
// Replaces only the architecture name; the other keys keep the prefix they were built with.
auto arch(const std::string& name) {
  return [name](Keys& k) { set_key(k, "general.architecture", pg::kv_string(name)); };
}
void keep(Keys&) {}

// The two-problem case sets one key to zero and drops another, and only the first in the order of
// the check is reported.
TEST(FamilyChecks, Deepseek41) {
  const Keys complete = keys_of("deepseek41", "deepseek41.",
                                {{"block_count", 4},
                                 {"embedding_length", 64},
                                 {"expert_count", 8},
                                 {"expert_used_count", 2},
                                 {"expert_feed_forward_length", 32}});
  run_checks(models::deepseek41::Adapter(), complete,
             {{"complete", keep, ""},
              {"no architecture", drop("general.architecture"), "missing general.architecture"},
              {"other architecture", arch("deepseek4"),
               "architecture is 'deepseek4', this adapter requires 'deepseek41'"},
              {"first of two",
               [](Keys& k) { zero("deepseek41.expert_count")(k), drop("deepseek41.expert_used_count")(k); },
               "missing or zero deepseek41.expert_count"},
              {"last", drop("deepseek41.expert_feed_forward_length"),
               "missing or zero deepseek41.expert_feed_forward_length"}});
}

// The pack's architecture word differs from the engine's name. Both are accepted as the
// architecture, but the keys are looked up under hy_v4_flash in either case.
TEST(FamilyChecks, Hy4flash) {
  const Keys complete = keys_of("hy_v4_flash", "hy_v4_flash.",
                                {{"block_count", 4},
                                 {"embedding_length", 64},
                                 {"expert_count", 8},
                                 {"expert_used_count", 2},
                                 {"expert_feed_forward_length", 32},
                                 {"attention.kv_lora_rank", 16},
                                 {"expert_latent_length", 8}});
  run_checks(models::hy4flash::Adapter(), complete,
             {{"complete", keep, ""},
              {"the engine's name", arch("hy4flash"), ""},
              {"other architecture", arch("hy4"),
               "architecture is 'hy4', this adapter requires 'hy4flash' (or 'hy_v4_flash', the test pack's)"},
              {"keys keep their prefix", drop("hy_v4_flash.attention.kv_lora_rank"),
               "missing or zero hy_v4_flash.attention.kv_lora_rank"},
              {"latent width", zero("hy_v4_flash.expert_latent_length"),
               "missing or zero hy_v4_flash.expert_latent_length"}});
  // Keys under the architecture's own word do not count.
  Keys own{{"general.architecture", pg::kv_string("hy4flash")}, {"hy4flash.block_count", pg::kv_u32(4)}};
  // The architecture passes here, and yet block_count is reported as missing, since it stands
  // under the wrong prefix.
  PackFolder folder;
  EXPECT_EQ(models::hy4flash::Adapter().check(*folder.open(own, "own.trevik")),
            "missing or zero hy_v4_flash.block_count");
}

// A name with one more character is refused, so the architecture is compared whole and not by its
// beginning. The loop keys and the sliding window are required besides the expert counts.
TEST(FamilyChecks, Inkling2) {
  const Keys complete = keys_of("inkling2", "inkling2.",
                                {{"block_count", 4},
                                 {"embedding_length", 64},
                                 {"expert_count", 8},
                                 {"expert_used_count", 2},
                                 {"expert_feed_forward_length", 32},
                                 {"loop.start", 1},
                                 {"loop.end", 2},
                                 {"loop.count", 2},
                                 {"attention.sliding_window", 128}});
  run_checks(models::inkling2::Adapter(), complete,
             {{"complete", keep, ""},
              {"a further character", arch("inkling2x"),
               "architecture is 'inkling2x', this adapter requires 'inkling2'"},
              {"no loop count", drop("inkling2.loop.count"), "missing or zero inkling2.loop.count"},
              {"window before nothing", zero("inkling2.attention.sliding_window"),
               "missing or zero inkling2.attention.sliding_window"}});
}

// Tries a name that is one digit short and one that is a letter too long.
TEST(FamilyChecks, Ernie55) {
  const Keys complete = ernie55_complete();
  // The last case drops the latent width first and block_count second, but the text names
  // block_count: the order of the check decides, not the order of the changes.
  run_checks(
      models::ernie55::Adapter(), complete,
      {{"complete", keep, ""},
       {"ernie5", arch("ernie5"), "architecture is 'ernie5', this adapter requires 'ernie55'"},
       {"ernie55x", arch("ernie55x"), "architecture is 'ernie55x', this adapter requires 'ernie55'"},
       {"latent zero", zero("ernie55.expert_latent_length"), "missing or zero ernie55.expert_latent_length"},
       {"first missing",
        [](Keys& k) { drop_key(k, "ernie55.expert_latent_length"), drop_key(k, "ernie55.block_count"); },
        "missing or zero ernie55.block_count"}});
}

// This family needs no expert keys; the head count, the sliding window and the plain feed-forward
// width take their place.
TEST(FamilyChecks, Gemma4) {
  const Keys complete = keys_of("gemma4", "gemma4.",
                                {{"block_count", 4},
                                 {"embedding_length", 64},
                                 {"attention.head_count", 4},
                                 {"attention.sliding_window", 512},
                                 {"feed_forward_length", 128}});
  run_checks(
      models::gemma4::Adapter(), complete,
      {{"complete", keep, ""},
       {"gemma4v", arch("gemma4v"), "architecture is 'gemma4v', this adapter requires 'gemma4'"},
       {"window zero", zero("gemma4.attention.sliding_window"),
        "missing or zero gemma4.attention.sliding_window"},
       {"feed forward", drop("gemma4.feed_forward_length"), "missing or zero gemma4.feed_forward_length"}});
}

// As with hy4flash, the pack's word differs from the engine's name, and the keys stay under
// glm5-next whichever of the two the architecture holds.
TEST(FamilyChecks, Glm5next) {
  Keys complete = keys_of("glm5-next", "glm5-next.",
                          {{"block_count", 4},
                           {"embedding_length", 64},
                           {"expert_count", 8},
                           {"expert_used_count", 2},
                           {"expert_feed_forward_length", 32},
                           {"kda.head_dim", 16},
                           {"ssm.conv_kernel", 4},
                           {"attention.indexer.kpool", 4},
                           {"hyper_connection.count", 4},
                           {"nextn_predict_layers", 1},
                           {"leading_dense_block_count", 1}});
  // One entry per block, four for a block_count of 4, where 0 is linear attention and 1 is sparse
  // MLA. It is set separately because it is an array, not a single number.
  set_key(complete, "glm5-next.attention.head_count_kv", u32_array({0, 1, 0, 1}));
  auto kinds = [](std::vector<uint32_t> v) {
    return [v](Keys& k) { set_key(k, "glm5-next.attention.head_count_kv", u32_array(v)); };
  };
  // Takes the full key, prefix included, unlike the helper of the same name in the qwen4exp test.
  auto set = [](const std::string& key, uint32_t v) {
    return [key, v](Keys& k) { set_key(k, key, pg::kv_u32(v)); };
  };
  // The limits are tried on both sides: keeping 8 of 8 experts passes and 9 is refused. A single
  // integer in place of the array counts as a list of 0 layers, and of the kinds 2 and 3 the first
  // is named. The drafter's block is the block count less the next-n count: with 4 and 2 it is
  // block 2, while the last block is 3.
  run_checks(
      models::glm5next::Adapter(), complete,
      {{"complete", keep, ""},
       {"the engine's name", arch("glm5next"), ""},
       {"glm5_next", arch("glm5_next"),
        "architecture is 'glm5_next', this adapter requires 'glm5next' (or 'glm5-next', the name the pack's "
        "gguf_kv keeps)"},
       {"head dim", zero("glm5-next.kda.head_dim"), "missing or zero glm5-next.kda.head_dim"},
       {"a layer short", kinds({0, 1, 0}), "attention.head_count_kv lists 3 layers, the model has 4"},
       {"one integer", set("glm5-next.attention.head_count_kv", 1),
        "attention.head_count_kv lists 0 layers, the model has 4"},
       {"kind 2", kinds({0, 2, 3, 1}),
        "attention.head_count_kv holds 2; a layer is linear-attention (0) or sparse MLA (1)"},
       {"dense layers", set("glm5-next.leading_dense_block_count", 4),
        "leading_dense_block_count is 4 of 4 layers"},
       {"router keeps all", set("glm5-next.expert_used_count", 8), ""},
       {"router keeps more", set("glm5-next.expert_used_count", 9), "the router keeps 9 of 8 experts"},
       {"no next-n block", drop("glm5-next.nextn_predict_layers"),
        "the file has no next-n block (the drafter)"},
       {"two next-n blocks", set("glm5-next.nextn_predict_layers", 2),
        "the drafter is block 2; expected the last block, 3"}});
  PackFolder folder;
  Keys shape = complete;
  // Only the block count changes and head_count_kv still lists 4 layers, so this pack serves for
  // reading facts and would not pass the check.
  set_key(shape, "glm5-next.block_count", pg::kv_u32(48));
  const model::ModelFacts facts = models::glm5next::Adapter().model_info(*folder.open(shape, "facts.trevik"));
  EXPECT_EQ(facts.arch, "glm5next");
  // The next-n block is not counted as a layer: 48 less 1 gives 47.
  EXPECT_EQ(facts.layers, 47);
  EXPECT_EQ(facts.experts, 8);
}

// A short key set that still passes. The expert width of 640, the indexer width of 128 and the
// rank of 320 that appear in the expected texts are not set here, so the adapter fills them in.
Keys qwen4exp_flash() {
  return keys_of("qwen4exp", "qwen4exp.",
                 {{"block_count", 48},
                  {"embedding_length", 2560},
                  {"attention.head_count", 24},
                  {"attention.head_count_kv", 2},
                  {"expert_count", 512}});
}

TEST(FamilyChecks, Qwen4exp) {
  // Adds the prefix itself, so the keys below are short, while drop() takes the full name.
  auto set = [](const std::string& key, pack::GgufValue v) {
    return [key, v](Keys& k) { set_key(k, "qwen4exp." + key, v); };
  };
  // Applies the first change and then the second, for cases that need two keys at once.
  auto both = [](std::function<void(Keys&)> a, std::function<void(Keys&)> b) {
    return [a, b](Keys& k) { a(k), b(k); };
  };
  // The end of the text for an unbuilt width. Each group lists hidden size, heads, GDN value
  // heads, indexer, expert and hyper-connection rank, in the order of the shape index used in the
  // next test.
  const std::string shapes =
      " are none of the built shapes: (2560, 24, 48, 128, 640, 320), (2048, 16, 32, 256, 512, 320), (2048, "
      "16, 32, "
      "128, 512, 256)";
  // Problems can be joined with a semicolon here, as two wrong values or a ratio of 3 show.
  // Without an expert count the model is dense and needs feed_forward_length, and its expert width
  // is then not compared. Per-layer rows must be a sixteenth of the hidden size: 2560 gives 160,
  // so 128 is refused. The 46 layers fail because they leave 2 over after 11 groups of 4.
  run_checks(
      models::qwen4exp::Adapter(), qwen4exp_flash(),
      {{"the flash shape", keep, ""},
       {"qwen35", arch("qwen35"), "architecture is 'qwen35', this adapter requires 'qwen4exp'"},
       {"no KV heads", drop("qwen4exp.attention.head_count_kv"), "missing qwen4exp.attention.head_count_kv"},
       {"KV heads 4", set("attention.head_count_kv", pg::kv_u32(4)),
        "qwen4exp.attention.head_count_kv = 4, the kernels are built for 2"},
       {"two problems",
        both(set("attention.key_length", pg::kv_u32(128)), set("ssm.conv_kernel", pg::kv_u32(3))),
        "qwen4exp.attention.key_length = 128, the kernels are built for 256; qwen4exp.ssm.conv_kernel = 3, "
        "the "
        "kernels are built for 4"},
       {"an unbuilt width", set("hyper_connection.low_rank", pg::kv_u32(256)),
        "the widths (hidden, heads, GDN value heads, indexer, expert, hyper-connection rank) (2560, 24, 48, "
        "128, "
        "640, 256)" +
            shapes},
       {"dense without a width", drop("qwen4exp.expert_count"),
        "no qwen4exp.expert_count and no qwen4exp.feed_forward_length"},
       {"dense compares no expert width",
        both(drop("qwen4exp.expert_count"), set("feed_forward_length", pg::kv_u32(9000))), ""},
       {"compress ratio", set("attention.compress_ratios", u32_array({0, 3, 4})),
        "qwen4exp.attention.compress_ratios = 3, the kernels are built for 4; "
        "qwen4exp.attention.indexer.top_k is "
        "not whole blocks"},
       {"gate", set("ssm.output_gate_activation", pg::kv_string("relu")),
        "qwen4exp.ssm.output_gate_activation = 'relu', the engine knows sigmoid and silu"},
       {"silu", set("ssm.output_gate_activation", pg::kv_string("silu")), ""},
       {"two PLE layers",
        both(set("ple.layers", u32_array({1, 2})), set("embedding_length_per_layer_input", pg::kv_u32(160))),
        "qwen4exp.ple.layers names 2 layers, the engine feeds one"},
       {"PLE rows",
        both(set("ple.layers", u32_array({1})), set("embedding_length_per_layer_input", pg::kv_u32(128))),
        "the per-layer embeddings (layer 1, rows of 128, hidden 2560) are built for layer 1, sixteen rows of "
        "a "
        "sixteenth of a 2560 or 2048 hidden size"},
       {"PLE fits", set("ple.layers", u32_array({1})), ""},
       {"shared width", set("expert_shared_feed_forward_length", pg::kv_u32(512)),
        "qwen4exp.expert_shared_feed_forward_length = 512, it must equal the routed experts' width 640"},
       {"eleven experts a token", set("expert_used_count", pg::kv_u32(11)),
        "qwen4exp.expert_used_count = 11, the engine picks 1 to 10 of the layer's 512 experts"},
       {"layers", set("block_count", pg::kv_u32(46)), "the layer count is not whole groups of 4"},
       {"interval zero", set("full_attention_interval", pg::kv_u32(0)),
        "qwen4exp.full_attention_interval = 0, the kernels are built for 4"}});
}

// Goes through the built shapes by index, then checks that the stored index and the dense facts
// follow.
TEST(FamilyChecks, Qwen4expShapesAndFacts) {
  models::qwen4exp::ModelGeometry g;
  g.hidden = 2048;
  g.heads = 16;
  g.gdn_value_heads = 32;
  g.expert_width = 512;
  g.hc_rank = 256;
  // The indexer width was not set, so its default of 128 completes the third shape, which has
  // index 2.
  EXPECT_EQ(models::qwen4exp::geometry_index_of(g), 2);
  g.hc_rank = 320;
  g.indexer_width = 256;
  EXPECT_EQ(models::qwen4exp::geometry_index_of(g), 1);
  g.expert_width = 9;
  // An expert width of 9 fits no shape. The refusal is only returned: the stored index still reads
  // 0 below, and that expects it to be 0 when the test starts.
  EXPECT_EQ(models::qwen4exp::set_native_geometry(g), -1);
  EXPECT_EQ(models::qwen4exp::native_geometry(), 0);
  // With no experts the width of 9 is ignored, and the other five values pick index 1.
  g.experts = 0;
  EXPECT_EQ(models::qwen4exp::set_native_geometry(g), 1);
  EXPECT_EQ(models::qwen4exp::native_geometry(), 1);
  // One index: the kernel launchers read what the family stored.
  EXPECT_EQ(kernels::native_geometry(), 1);
  // Sets the index from the kernels' side to show that it is shared both ways, and leaves 0 behind
  // for tests that run later.
  kernels::set_native_geometry(0);
  EXPECT_EQ(models::qwen4exp::native_geometry(), 0);

  PackFolder folder;
  // The same dense variant that the check accepts: no expert count, and a feed-forward width in
  // its place.
  Keys dense = qwen4exp_flash();
  drop_key(dense, "qwen4exp.expert_count");
  set_key(dense, "qwen4exp.feed_forward_length", pg::kv_u32(9000));
  const model::ModelFacts facts = models::qwen4exp::Adapter().model_info(*folder.open(dense, "dense.trevik"));
  EXPECT_EQ(facts.arch, "qwen4exp");
  EXPECT_EQ(facts.layers, 48);
  // The test sets neither a token list nor a vocabulary size, so this number does not come from
  // its keys.
  EXPECT_EQ(facts.vocab, 248320);
  EXPECT_EQ(facts.experts, 0);
  // Must be 0 along with the expert count, so a dense model does not report experts picked per
  // token.
  EXPECT_EQ(facts.experts_per_token, 0);
}

TEST(FamilyChecks, FactsReadTheFamilysKeys) {
  PackFolder folder;
  Keys hy = keys_of("hy_v4_flash", "hy_v4_flash.",
                    {{"block_count", 43},
                     {"nextn_predict_layers", 1},
                     {"embedding_length", 64},
                     {"expert_count", 8},
                     {"expert_used_count", 2},
                     {"context_length", 4096}});
  // Set by its full name because the token list does not stand under the family's prefix. The
  // vocabulary size is the length of this list, here 3.
  set_key(
      hy, "tokenizer.ggml.tokens",
      pg::kv_array(pack::gguf_type::STRING, {pg::kv_string("a"), pg::kv_string("b"), pg::kv_string("c")}));
  const model::ModelFacts facts = models::hy4flash::Adapter().model_info(*folder.open(hy, "hy.trevik"));
  EXPECT_EQ(facts.arch, "hy4flash");
  // 43 blocks less the one next-n block.
  EXPECT_EQ(facts.layers, 42);
  EXPECT_EQ(facts.hidden, 64);
  EXPECT_EQ(facts.vocab, 3);
  EXPECT_EQ(facts.experts, 8);
  EXPECT_EQ(facts.experts_per_token, 2);
  EXPECT_EQ(facts.context, 4096);
  // Has far fewer keys than the check requires; the facts can be read all the same.
  const Keys ernie = keys_of("ernie55", "ernie55.", {{"block_count", 43}, {"context_length", 8192}});
  const model::ModelFacts e = models::ernie55::Adapter().model_info(*folder.open(ernie, "e.trevik"));
  EXPECT_EQ(e.arch, "ernie55");
  // No next-n key is set, so all 43 blocks count as layers.
  EXPECT_EQ(e.layers, 43);
  EXPECT_EQ(e.context, 8192);
  // Without a token list the size is reported as 0, unlike qwen4exp above.
  EXPECT_EQ(e.vocab, 0);
}

}  // namespace
}  // namespace trevik::test
